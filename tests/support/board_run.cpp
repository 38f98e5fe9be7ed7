// SPDX-License-Identifier: MIT
#include "board_run.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "board_in_process.h"
#include "child.h"
#include "files.h"

namespace testing_board {

using test_support::read_file;

namespace {

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string from_environment(const char* name, const std::string& otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : otherwise;
}

// The runner's words are split at whitespace alone, with no quoting, so a path with a space in it
// would come apart. An unset runner gives an empty list.
std::vector<std::string> runner_words() {
    std::vector<std::string> words;
    std::stringstream text(from_environment("GPIO_DEMO_RUNNER", ""));
    std::string word;
    while (text >> word) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

RunOptions on(const std::string& scenario) {
    RunOptions options;
    options.scenario = scenario;
    return options;
}

// Copies this process's environment and adds one option for AddressSanitizer, which otherwise
// refuses to start when another library is loaded ahead of its runtime. Inherited options are kept
// in front of it: ASAN_OPTIONS=detect_leaks=0 becomes
// ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0. Only the merged entry is added, after the
// loop, so the variable does not appear twice.
std::vector<std::string> board_environment() {
    static constexpr std::string_view kAsanOptions = "ASAN_OPTIONS=";
    std::vector<std::string> environment;
    std::string asan_options = "verify_asan_link_order=0";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        if (text.substr(0, kAsanOptions.size()) == kAsanOptions) {
            asan_options.insert(0, ":").insert(0, text.substr(kAsanOptions.size()));
        } else {
            environment.emplace_back(text);
        }
    }
    environment.push_back(std::string(kAsanOptions) + asan_options);
    return environment;
}

test_support::ChildOptions background_board_options(const std::string& dir,
                                                    const std::string& tmpdir) {
    test_support::ChildOptions options;
    options.environment = board_environment();
    // The inherited TMPDIR goes first: with two entries of one name, which of them a program sees
    // depends on how it looks them up.
    std::erase_if(options.environment,
                  [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
    options.environment.push_back("TMPDIR=" + tmpdir);
    options.input = test_support::Input::kOpenPipe;
    options.out_file = dir + "/out";
    options.err_file = dir + "/err";
    return options;
}

// Puts the runner's words in front only when the program is one that the environment put in place
// of the built one. Just the first word is looked at, so a command that starts the program through
// a shell has to pass the inner command through here itself and splice in the result.
std::vector<std::string> started_command(const std::vector<std::string>& command) {
    if (command.empty()) {
        return command;
    }
    bool other_build = (command[0] == gpio_demo_path() && command[0] != native_gpio_demo_path()) ||
                       (command[0] == modcall_path() && command[0] != native_modcall_path());
    if (!other_build) {
        return command;
    }
    std::vector<std::string> started = runner_words();
    started.insert(started.end(), command.begin(), command.end());
    return started;
}

// Made on the first call and shared by the whole process. The static Cleanup removes it at normal
// exit; it holds its own copy of the path because it is complete before dir is, and so is
// destroyed after dir.
std::string scratch_dir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/board-test.XXXXXX";
        std::string made = mkdtemp(pattern);
        static struct Cleanup {
            std::string path;
            ~Cleanup() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } cleanup{made};
        return made;
    }();
    return dir;
}

// The serial is shared by all names, so calls for "run" and then "tmp" give run0 and tmp1. The
// number alone keeps directories apart within the process.
std::string fresh_dir(const std::string& name) {
    static int serial = 0;
    std::string dir = scratch_dir() + "/" + name + std::to_string(serial++);
    std::filesystem::create_directories(dir);
    return dir;
}

namespace {

std::vector<std::string> simboard_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {simboard_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

test_support::ChildOptions with_more(test_support::ChildOptions options,
                                     const std::vector<std::string>& more_environment) {
    options.environment.insert(options.environment.end(), more_environment.begin(),
                               more_environment.end());
    return options;
}

}  // namespace

// The child is built from the parameters, not from dir and tmpdir, so it does not depend on the
// order in which the members are declared. The extra environment entries come after the inherited
// ones and do not replace an entry of the same name.
Simboard::Simboard(const std::vector<std::string>& args, const std::string& directory,
                   const std::string& temporary, const std::vector<std::string>& more_environment)
    : dir(directory),
      tmpdir(temporary),
      child_(simboard_command(args),
             with_more(background_board_options(directory, temporary), more_environment)) {}

// The two fresh_dir calls may be evaluated in either order, so nothing should rely on which
// directory has the lower number.
Simboard::Simboard(const std::vector<std::string>& args,
                   const std::vector<std::string>& more_environment)
    : Simboard(args, fresh_dir("run"), fresh_dir("tmp"), more_environment) {}

// Reads the file anew on each call, so while the child runs it gives what has been written so far.
std::string Simboard::err() const {
    return read_file(dir + "/err");
}

// True only when the check held; every other way for the wait to end comes back as false.
bool Simboard::await(const std::function<bool()>& check) {
    return test_support::await_while_running(check, child_) == test_support::Awaited::kHeld;
}

// An empty path matches entries of any path, including those that have none. The entries are
// copies, in the order of the log.
std::vector<nlohmann::json> RunResult::ops(const std::string& op, const std::string& path) const {
    std::vector<nlohmann::json> found;
    for (const auto& entry : log) {
        if (entry.value("op", "") == op && (path.empty() || entry.value("path", "") == path)) {
            found.push_back(entry);
        }
    }
    return found;
}

std::vector<std::string> RunResult::writes(const std::string& path) const {
    std::vector<std::string> found;
    for (const auto& entry : ops("write", path)) {
        // A write logged without bytes still gives an empty string, so the result has one element
        // for each write.
        found.push_back(entry.value("bytes", ""));
    }
    return found;
}

std::vector<int64_t> RunResult::sleeps() const {
    std::vector<int64_t> found;
    for (const auto& entry : ops("sleep")) {
        found.push_back(entry.value("ns", int64_t{0}));
    }
    return found;
}

std::vector<std::string> RunResult::lines() const {
    std::vector<std::string> found;
    std::stringstream text(this->out);
    std::string line;
    while (std::getline(text, line)) {
        found.push_back(line);
    }
    return found;
}

// Finds how many nanoseconds one time step of the dump stands for. The words between $timescale
// and $end are joined, so "10 us" and "10us" both become "10us", which gives 10 * 1000 = 10000. A
// dump with no timescale, or one that is not understood, counts in nanoseconds. Units below a
// nanosecond give 0, as the result is a whole number.
int64_t vcd_unit_ns(const std::string& vcd) {
    const size_t at = vcd.find("$timescale");
    if (at == std::string::npos) {
        return 1;
    }
    std::istringstream words(vcd.substr(at + 10, vcd.find("$end", at) - at - 10));
    std::string text;
    for (std::string word; words >> word;) {
        text += word;
    }
    static const std::vector<std::pair<std::string, int64_t>> kUnits = {
        {"fs", 0}, {"ps", 0}, {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    for (const auto& [unit, ns] : kUnits) {
        // The character before the unit must be a digit: "1ns" also ends in "s", but the "n"
        // before it keeps it from being read as seconds.
        if (text.size() > unit.size() && text.ends_with(unit) &&
            std::isdigit(static_cast<unsigned char>(text[text.size() - unit.size() - 1])) != 0) {
            return std::stoll(text.substr(0, text.size() - unit.size())) * ns;
        }
    }
    return 1;
}

// Gives the times in nanoseconds at which the named signal took a new level, starting with its
// first known one. Neighbouring entries always differ in level, and no two share a time. Only
// single-bit 0 and 1 values count; x and z are passed over.
std::vector<std::pair<int64_t, int>> vcd_changes(const std::string& vcd, const std::string& name) {
    const int64_t unit_ns = vcd_unit_ns(vcd);
    std::istringstream text(vcd);
    std::string word;
    std::string id;
    std::vector<std::pair<int64_t, int>> changes;
    int64_t now = 0;
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        while (fields >> word) {
            words.push_back(word);
        }
        // A declaration such as "$var wire 1 ! gpio79 $end" has the short identifier in word 3 and
        // the name in word 4. Value lines carry only the identifier, as in "1!", so they are
        // ignored until the declaration has been seen.
        if (words.size() >= 5 && words[0] == "$var" && words[4] == name) {
            id = words[3];
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoll(line.substr(1)) * unit_ns;
        } else if (!id.empty() && line.size() == id.size() + 1 && line.substr(1) == id &&
                   (line[0] == '0' || line[0] == '1')) {
            int level = line[0] - '0';
            // Several values at one time leave only the last. With (0, 0) and (5, 1) recorded, a
            // further 0 at time 5 turns the last entry into (5, 0); that repeats the level before
            // it, so the entry is dropped and just (0, 0) remains.
            if (!changes.empty() && changes.back().first == now) {
                changes.back().second = level;
                if (changes.size() > 1 && changes[changes.size() - 2].second == level) {
                    changes.pop_back();
                }
            } else if (changes.empty() || changes.back().second != level) {
                changes.emplace_back(now, level);
            }
        }
    }
    return changes;
}

// The lines of standard error that begin with "modcall: ", without those nine characters. A last
// line with no newline counts too.
std::vector<std::string> modcall_lines(const RunResult& run) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < run.err.size()) {
        size_t end = run.err.find('\n', start);
        if (end == std::string::npos) {
            end = run.err.size();
        }
        std::string line = run.err.substr(start, end - start);
        if (line.rfind("modcall: ", 0) == 0) {
            found.push_back(line.substr(9));
        }
        start = end + 1;
    }
    return found;
}

// The complement of modcall_lines: what is left on standard error once those lines are out. Each
// kept line ends with a newline, even if the last one had none.
std::string product_errors(const RunResult& run) {
    std::string text;
    std::stringstream lines(run.err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("modcall: ", 0) != 0) {
            text += line + "\n";
        }
    }
    return text;
}

// Counts lines equal to the given one from end to end; a line that merely contains it does not
// count.
size_t count_lines(const std::string& out, const std::string& line) {
    size_t count = 0;
    std::stringstream text(out);
    std::string current;
    while (std::getline(text, current)) {
        count += current == line ? 1 : 0;
    }
    return count;
}

// Fills in only the status and the two outputs. The log and the waveform dump stay empty for
// run_on_board to add.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input,
                      int timeout_s) {
    test_support::ChildOptions child;
    child.environment = board_environment();
    child.input = test_support::Input::kText;
    child.input_text = input;
    child.deadline = std::chrono::seconds(timeout_s);
    test_support::ChildResult ran = test_support::run_child(argv, child);
    RunResult result;
    result.status = ran.status;
    result.out = std::move(ran.out);
    result.err = std::move(ran.err);
    return result;
}

std::vector<nlohmann::json> log_entries(const std::string& text) {
    std::vector<nlohmann::json> entries;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        // A command may append its own text lines to the log ($SIMCLOCK_LOG) to put them in
        // order with the board's operations; they come back as "text" entries.
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        // With exceptions turned off, parse returns a discarded value for a line that is not JSON,
        // so one such line does not lose the rest of the log.
        if (entry.is_discarded()) {
            entry = {{"op", "text"}, {"text", line}};
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Turns the options into simboard's command line, runs it to its end and then gathers the files it
// left. The log, dump and scenario share a base name whose serial number keeps one run from
// reading another's files.
RunResult run_on_board(const std::vector<std::string>& command, const RunOptions& options) {
    static int serial = 0;
    std::string base =
        scratch_dir() + "/run" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    std::string log_path = base + ".jsonl";
    std::string vcd_path = base + ".vcd";
    std::vector<std::string> argv = {simboard_path(), "run",     "--clock",
                                     options.clock,   "--shell", options.shell};
    if (options.log) {
        argv.insert(argv.end(), {"--log", log_path});
    }
    if (!options.scenario.empty()) {
        std::string scenario_path = base + ".toml";
        // The unnamed stream is closed at the end of this statement, so the whole scenario is on
        // disk before simboard starts.
        std::ofstream(scenario_path) << options.scenario;
        argv.insert(argv.end(), {"--scenario", scenario_path});
    }
    if (options.want_vcd) {
        argv.insert(argv.end(), {"--vcd", vcd_path});
    }
    if (!options.control.empty()) {
        argv.insert(argv.end(), {"--control", options.control});
    }
    // Ends simboard's own options, so that flags such as the command's -s reach the command. A
    // runner, where one is needed, comes after this and so runs on the board together with the
    // program.
    argv.emplace_back("--");
    std::vector<std::string> started = started_command(command);
    argv.insert(argv.end(), started.begin(), started.end());

    RunResult result = run_program(argv, options.input, options.timeout_s);
    result.log = log_entries(read_file(log_path));
    if (options.want_vcd) {
        result.vcd = read_file(vcd_path);
    }
    return result;
}

RunResult check_on_board(const std::string& scenario_path) {
    return run_program({simboard_path(), "check", scenario_path});
}

RunResult call_on_board(const std::vector<std::string>& calls, const RunOptions& options) {
    std::vector<std::string> command = {modcall_path()};
    command.insert(command.end(), calls.begin(), calls.end());
    return run_on_board(command, options);
}

// Tries the steps in this process first and starts a run only when that is refused. The result of
// the attempt lives only inside the if, so nothing from a refused attempt gets into the run's
// result.
RunResult probe_on_board(const std::string& steps, const RunOptions& options) {
    if (RunResult result; probe_in_process(steps, options, result)) {
        return result;
    }
    std::vector<std::string> command = {sysprobe_path()};
    std::stringstream words(steps);
    std::string word;
    while (words >> word) {
        command.push_back(word);
    }
    return run_on_board(command, options);
}

std::string simboard_path() {
    return SIMBOARD_BIN;
}
// The environment may name another build here, while native_gpio_demo_path keeps to the one built
// with the tests. started_command compares the two to decide whether a runner is needed.
std::string gpio_demo_path() {
    return from_environment("GPIO_DEMO_BIN", GPIO_DEMO_BIN);
}
std::string modcall_path() {
    return from_environment("MODCALL_BIN", MODCALL_BIN);
}
std::string native_gpio_demo_path() {
    return GPIO_DEMO_BIN;
}
std::string native_modcall_path() {
    return MODCALL_BIN;
}
// Compares the paths as text, and only those of gpio_demo: a replaced modcall alone does not make
// this true, though started_command still gives it the runner.
bool testing_other_build() {
    return gpio_demo_path() != native_gpio_demo_path();
}
std::string sysprobe_path() {
    return SYSPROBE_BIN;
}
std::string chardev_probe_path() {
    return CHARDEV_PROBE_BIN;
}
std::string build_dir() {
    return BUILD_DIR;
}

}  // namespace testing_board
