// SPDX-License-Identifier: MIT
// The live view: a page on the loopback address that shows the board as the run goes on
// and feeds the line models, reachable only with the run's token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace simboard {

class Board;

class ViewServer {
  public:
    ViewServer();
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port) and serves from a thread of its own.
    // `after_control` runs after each input the page sends.
    bool start(Board& board, int port, const std::vector<std::string>& command,
               std::function<void()> after_control, std::string& error);
    // The address to open, token included.
    std::string url() const;

    // What the program printed, and the board's log entries, for the page.
    void publish_output(std::string_view text);
    void publish_log(const std::string& entry);
    // The command ended with this status; the page is told, then the server stops.
    void finish(int status);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace simboard
