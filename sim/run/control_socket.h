// SPDX-License-Identifier: MIT
// The control socket: a Unix socket that takes control commands, one a line, for the board
// while the run goes on, and answers each.
#pragma once

#include <sys/types.h>

#include <string>

namespace simboard {

class Board;
class FuseServer;
class Leftovers;

// Listens at path, made in the host's filesystem when called before the run's namespace,
// with `mode` (0600: this user only) whatever the umask, and told to `leftovers` before
// either of its names (its path, and the one it is made at) exists; returns the listening
// socket, or -1 with the reason in error, and in_use set when another board serves the path.
int listen_control(const std::string& path, mode_t mode, Leftovers& leftovers, std::string& error,
                   bool& in_use);

// Serves the clients of listener from a thread of its own.
void serve_control(int listener, Board& board, FuseServer& server);

}  // namespace simboard
