// SPDX-License-Identifier: MIT
// Runs a command on the simulated board and hands back what a test looks at: output,
// exit status, the event log and the virtual clock's sleeps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child.h"

namespace testing_board {

// Paths of the built programs, set by the build. GPIO_DEMO_BIN and MODCALL_BIN in the
// environment name other builds of gpio_demo and modcall instead (for another machine, say),
// which run_on_board then starts through the words of GPIO_DEMO_RUNNER, split at blanks
// (e.g. "tests/support/run-aarch64"). The board and everything else stay native.
std::string simboard_path();
std::string gpio_demo_path();
std::string modcall_path();
std::string sysprobe_path();
// The kernel check's raw uAPI client of /dev/gpiochip0 (tests/kernel/chardev_probe.cpp).
std::string chardev_probe_path();
std::string build_dir();
// The builds of this tree, whatever the environment says.
std::string native_gpio_demo_path();
std::string native_modcall_path();
// Whether GPIO_DEMO_BIN names another build of gpio_demo.
bool testing_other_build();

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
    std::string scenario;  // TOML text; empty for the default board
    std::string clock = "virtual";
    std::string shell = "real";  // "served": the preload serves the sysfs echo commands
    bool want_vcd = false;
    std::string control;  // socket path to pass with --control
    int timeout_s = 120;  // the run is killed after this
    std::string input;    // standard input
    bool log = true;      // false: the board keeps no event log, and the result's stays empty
};

// Options for a run on the board that `scenario` (TOML text) describes.
RunOptions on(const std::string& scenario);

// The environment for the board and its command: this process's, with the sanitizer told
// that the virtual clock and stdbuf preload libraries without its runtime, which a sanitized
// program would refuse to start beside (its interceptors still work).
std::vector<std::string> board_environment();

// Options for a simboard that runs on beside the test: the board's environment with TMPDIR
// set to `tmpdir`, standard input a pipe that nobody writes to (`read` there waits for ever),
// and its outputs in `dir`/out and `dir`/err.
test_support::ChildOptions background_board_options(const std::string& dir,
                                                    const std::string& tmpdir);

// The command as the board starts it: one that starts another build named by GPIO_DEMO_BIN
// or MODCALL_BIN goes through GPIO_DEMO_RUNNER.
std::vector<std::string> started_command(const std::vector<std::string>& command);

// Runs a program (argv[0] looked up in PATH) with the board's environment and waits for it,
// ending it after `timeout_s`; status, output and errors come back.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                      int timeout_s = 120);

// Runs `simboard run ... -- command` and waits for it; a command that starts another build
// named by GPIO_DEMO_BIN or MODCALL_BIN goes through GPIO_DEMO_RUNNER.
RunResult run_on_board(const std::vector<std::string>& command, const RunOptions& options = {});

// modcall with calls separated by "," words.
RunResult call_on_board(const std::vector<std::string>& calls, const RunOptions& options = {});

// The entries of an event log's text; lines in it that are no JSON are
// {"op": "text", "text": LINE}.
std::vector<nlohmann::json> log_entries(const std::string& text);
// sysprobe with its steps, given as one text of words ("open PATH w , write 79"): a word
// holds no blank, so texts with blanks are written with \x20. Its output lines are the
// results. Steps that only the board answers are made by this process on a board of its own
// where the host allows it (board_in_process.h), with the same results.
RunResult probe_on_board(const std::string& steps, const RunOptions& options = {});

// `simboard check PATH`: its exit status and what it printed.
RunResult check_on_board(const std::string& scenario_path);

// The nanoseconds of one step of a value change dump's $timescale (1 when it has none).
int64_t vcd_unit_ns(const std::string& vcd);

// Level changes of one line in a value change dump, as (time in ns, level): the last level of
// each instant, and only where the level changes.
std::vector<std::pair<int64_t, int>> vcd_changes(const std::string& vcd, const std::string& name);

// The lines modcall wrote on standard error ("modcall: ..."), without that prefix and without
// the product's own lines.
std::vector<std::string> modcall_lines(const RunResult& run);

// Standard error without modcall's own lines: what the product wrote there.
std::string product_errors(const RunResult& run);

// Counts occurrences of a whole line in the output.
size_t count_lines(const std::string& out, const std::string& line);

// A scratch directory removed when the process ends.
std::string scratch_dir();

// A new directory inside the scratch directory, its name `name` and a serial number.
std::string fresh_dir(const std::string& name);

// `simboard ARGS...` started beside the test, for what run_on_board cannot do: a TMPDIR of
// its own, a signal to simboard itself, a look at everything the run left. Its standard
// output and error go to `dir`/out and `dir`/err, and standard input is a pipe nobody writes.
class Simboard {
  public:
    // `more_environment`: variables besides the board's own (board_environment).
    Simboard(const std::vector<std::string>& args, const std::string& directory,
             const std::string& temporary, const std::vector<std::string>& more_environment = {});
    // In a fresh directory of its own, with a fresh TMPDIR.
    explicit Simboard(const std::vector<std::string>& args,
                      const std::vector<std::string>& more_environment = {});

    [[nodiscard]] pid_t pid() const { return child_.pid(); }
    // Waits for simboard to end; its exit status.
    int wait() { return child_.wait().status; }
    // What simboard wrote on standard error so far.
    [[nodiscard]] std::string err() const;
    // Polls until check holds; false after 60 s, or as soon as simboard has ended without it.
    bool await(const std::function<bool()>& check);

    const std::string dir;
    const std::string tmpdir;

  private:
    test_support::Child child_;
};

}  // namespace testing_board
