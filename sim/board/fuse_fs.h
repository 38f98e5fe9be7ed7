// SPDX-License-Identifier: MIT
// Serves a Board as a FUSE filesystem: "gpio/" and "i2c-N" under one mount point.
#pragma once

#include <string>

namespace simboard {

class Board;

class FuseServer {
  public:
    FuseServer() = default;
    ~FuseServer();
    FuseServer(const FuseServer&) = delete;
    FuseServer& operator=(const FuseServer&) = delete;

    // Mounts the board at `mountpoint` and starts serving on a thread of its own.
    bool start(Board& board, const std::string& mountpoint, std::string& error);
    // Tells the kernel of lines unexported outside a file operation (events, control).
    void invalidate();
    // Unmounts the board and ends the serving threads, for a process that goes on without
    // it (a test that made a board of its own); the runner leaves them to end with it.
    void stop();

  private:
    struct State;
    State* state_ = nullptr;
};

}  // namespace simboard
