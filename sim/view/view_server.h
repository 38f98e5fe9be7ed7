// SPDX-License-Identifier: MIT
// The live view: a page on the loopback address that shows the board as the run goes on,
// feeds the line models and paces the virtual clock, for the holder of the run's token only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace simclock {
class VirtualClock;
}

namespace simboard {

class Board;

class ViewServer {
  public:
    ViewServer();
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port) and serves from threads of its own.
    // `clock` is the run's virtual clock, which the page may pace, or null under real time;
    // `served_shell` says whether its library serves the command's shell writes.
    // `after_control` runs after each input the page sends.
    bool start(Board& board, int port, const std::vector<std::string>& command,
               simclock::VirtualClock* clock, bool served_shell,
               std::function<void()> after_control, std::string& error);
    // The address to open, token included.
    std::string url() const;

    // Waits until a page has connected, or `give_up` says to stop waiting; true when one has.
    bool wait_for_viewer(const std::function<bool()>& give_up);

    // What the program printed, and the board's log entries, for the page.
    void publish_output(std::string_view text);
    void publish_log(const std::string& entry);
    // A stop signal came for the command: board time runs free from now on, whatever the page
    // had asked, so that the program can reach its own end (its outputs to 0) within the
    // grace the signal gives it; the page can no longer hold the clock.
    void release_clock();
    // The command ended with this status. Pages keep being served the final state.
    void finish(int status);
    // Before the view goes: waits until every open page has been sent the run's end, at most
    // `limit`, so that a page shows the run as it ended rather than a lost connection.
    void see_pages_off(std::chrono::milliseconds limit);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace simboard
