// SPDX-License-Identifier: MIT
#include "command_runner.h"

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace clock_test {

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, Stdin input) {
    test_support::ChildOptions options;
    options.environment = environment;
    options.input = input;
    return test_support::run_child(argv, options);
}

std::vector<std::string> plain_environment() {
    // Each entry keeps its equals sign so that the whole name has to match: "SIMCLOCK_LOG=" drops
    // SIMCLOCK_LOG=a but leaves a variable named SIMCLOCK_LOGS alone.
    constexpr std::string_view kDropped[] = {
        "LD_PRELOAD=", "SIMCLOCK_FILE=", "SIMCLOCK_LOG=", "SIMCLOCK_PRELOAD="};
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        bool dropped = false;
        for (const std::string_view prefix : kDropped) {
            dropped = dropped || variable.starts_with(prefix);
        }
        if (!dropped) {
            result.emplace_back(variable);
        }
    }
    return result;
}

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp writes the final letters over the six X characters in place, so the pattern has to
    // be a writable string and afterwards holds the real path.
    std::string pattern = testing::TempDir() + "simclock-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // The overload with an error_code does not throw on a file system error; a failed removal is
    // dropped and leaves the test's result as it is.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace clock_test
