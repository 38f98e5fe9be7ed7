// SPDX-License-Identifier: MIT
// Commands as the clock tests run them: a chosen environment, stdout and stderr kept.
#pragma once

#include <string>
#include <vector>

#include "child.h"

namespace clock_test {

using CommandResult = test_support::ChildResult;
using Stdin = test_support::Input;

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
