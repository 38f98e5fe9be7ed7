// SPDX-License-Identifier: MIT
// The control socket: a Unix socket that takes control commands, one a line, for the board
// while the run goes on, and answers each.
#pragma once

#include <string>

namespace simboard {

class Board;
class FuseServer;

// Listens at path and serves from a thread of its own; false with the reason in error.
bool start_control_socket(const std::string& path, Board& board, FuseServer& server,
                          std::string& error);

}  // namespace simboard
