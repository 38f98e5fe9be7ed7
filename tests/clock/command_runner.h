// SPDX-License-Identifier: MIT
// Runs a command as the clock tests need: a chosen environment, its stdout and stderr kept.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace clock_test {

struct CommandResult {
    int status = -1;  // the exit status, 128 + N for death by signal N
    pid_t pid = 0;
    std::string out;
    std::string err;
};

enum class Stdin {
    kNull,
    kOpenPipe,  // a pipe nobody writes to: reads block until the command is killed
};

// Runs argv (looked up in PATH) with exactly the given "NAME=value" environment.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, Stdin input = Stdin::kNull);

// This process's environment, without the clock's variables and LD_PRELOAD.
std::vector<std::string> plain_environment();

// A fresh directory under the test temporary folder, removed by the destructor.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace clock_test
