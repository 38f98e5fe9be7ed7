// SPDX-License-Identifier: MIT
// Starts one program for a test: its whole environment, its standard streams and a deadline
// after which it is terminated, then killed; and waits for what it should do, which end as
// soon as it has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

enum class Input {
    kNull,      // /dev/null
    kText,      // ChildOptions::input, then the end of the file
    kOpenPipe,  // a pipe nobody writes to: reads wait until the program is ended
};

struct ChildOptions {
    std::vector<std::string> environment;  // the program's whole environment, "NAME=value"
    Input input = Input::kNull;
    std::string input_text;
    // When set, standard output (error) goes to this file instead of into the result.
    std::string out_file;
    std::string err_file;
    // When set, standard output (error) is handed to this as it comes, in pieces of any size,
    // instead of being kept in the result: for streams too long to keep.
    std::function<void(std::string_view)> out_sink;
    std::function<void(std::string_view)> err_sink;
    // SIGTERM after this, SIGKILL five seconds later.
    std::chrono::seconds deadline{120};
};

struct ChildResult {
    int status = -1;  // the exit status, 128 + N for death by signal N
    pid_t pid = -1;
    std::string out;
    std::string err;
    // Processor time, user and system, of the program and of the children it waited for.
    double cpu_seconds = 0;
};

// One started program. The destructor kills and reaps it if it still runs.
class Child {
  public:
    // Starts argv (argv[0] looked up in PATH); a program that cannot start ends with 127.
    Child(const std::vector<std::string>& argv, const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Reads the captured streams for up to timeout_ms and enforces the deadline; false once
    // the program has ended (its status is then in the result).
    bool running(int timeout_ms = 0);
    // Waits for the end, reading both captured streams to their ends.
    ChildResult wait();

  private:
    void collect(int timeout_ms);
    bool reap(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    bool ended_ = false;
    bool terminated_ = false;
    bool killed_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::function<void(std::string_view)> out_sink_;
    std::function<void(std::string_view)> err_sink_;
    ChildResult result_;
};

// How a wait for a condition on a running program ended.
enum class Awaited {
    kHeld,      // the condition holds
    kEnded,     // the program ended first and the condition still does not hold
    kTimedOut,  // neither, within the time given
};

// Polls `check` every 10 ms until it holds. A program that ends first cannot make it hold any
// more: the wait ends then, at once, instead of at the timeout, and the test goes on to say
// what failed.
Awaited await_while_running(const std::function<bool()>& check, Child& child,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls `check` every 10 ms until it holds; false after `timeout`. For what may come after a
// program has ended (a watchdog's cleanup, say).
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs argv to its end.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

// This process's environment.
std::vector<std::string> current_environment();

}  // namespace test_support
