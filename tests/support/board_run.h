// SPDX-License-Identifier: MIT
// Runs a command on the simulated board and hands back what a test looks at: output,
// exit status, the event log and the virtual clock's sleeps.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_board {

// Paths of the built programs, set by the build.
std::string simboard_path();
std::string gpio_demo_path();
std::string modcall_path();
std::string build_dir();

struct RunResult {
    int status = -1;  // exit status (128 + N for signal N)
    std::string out;  // standard output
    std::string err;  // standard error
    // The event log; lines in it that are no JSON are {"op": "text", "text": LINE}.
    std::vector<nlohmann::json> log;
    std::string vcd;

    // Log entries with this op (and, when given, this path).
    std::vector<nlohmann::json> ops(const std::string& op, const std::string& path = "") const;
    // The texts written to one file, in order.
    std::vector<std::string> writes(const std::string& path) const;
    // Durations of the command's sleeps under the virtual clock, in nanoseconds.
    std::vector<int64_t> sleeps() const;
    // Output lines.
    std::vector<std::string> lines() const;
};

struct RunOptions {
    std::string scenario;          // TOML text; empty for the default board
    std::string clock = "virtual";
    bool want_vcd = false;
    std::string control;           // socket path to pass with --control
    int timeout_s = 120;           // the run is killed after this
    std::string input;             // standard input
};

// Runs `simboard run ... -- command` and waits for it.
RunResult run_on_board(const std::vector<std::string>& command, const RunOptions& options = {});

// modcall with calls separated by "," words.
RunResult call_on_board(const std::vector<std::string>& calls, const RunOptions& options = {});

// Counts occurrences of a whole line in the output.
size_t count_lines(const std::string& out, const std::string& line);

// A scratch directory removed when the process ends.
std::string scratch_dir();

}  // namespace testing_board
