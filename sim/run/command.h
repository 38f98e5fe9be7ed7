// SPDX-License-Identifier: MIT
// The command under test: started in a process group of its own with the run's environment,
// given the signals simboard gets, waited for; what it leaves running is ended with it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace simboard {

class Command {
  public:
    Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Its output through a terminal of our own, made before /dev is covered, so that it stays
    // line-buffered as on a console; each piece goes to standard output and to `watch`.
    bool use_terminal(std::function<void(std::string_view)> watch, std::string& error);
    // From here on SIGINT, SIGTERM, SIGHUP and SIGQUIT are caught: passed on to the command's
    // process group while it runs, and noted for simboard's own waits before and after it. A
    // second one while it runs, or 5 s after a SIGTERM or SIGHUP, kills the group. start()
    // does it.
    void catch_signals();
    // The stop signal caught last, or 0; forget_signal() clears it.
    static int caught_signal();
    // How many stop signals were caught so far, so that a wait can tell one that came during it.
    static int signals_caught();
    static void forget_signal();
    // A step the child takes just before it executes the command, with nothing but system
    // calls (the GPIO character device's filter).
    void set_child_step(std::function<void()> step) { child_step_ = std::move(step); }
    // Forks and executes argv with environment ("NAME=value").
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string& error);
    // Waits for the command, then ends what it left running; the exit status to leave with:
    // the command's, or 128 + its signal.
    int wait();

  private:
    struct sigaction given_pipe_ {};  // SIGPIPE as simboard was given it
    int terminal_master_ = -1;
    int terminal_slave_ = -1;
    std::function<void(std::string_view)> watch_;
    std::function<void()> child_step_;
    std::thread relay_;
    pid_t child_ = -1;
    bool terminal_ = false;  // the command was given the terminal's foreground
};

}  // namespace simboard
