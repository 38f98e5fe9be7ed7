// SPDX-License-Identifier: MIT
// The seventeen input monitors on the simulated board, under the virtual clock: for a
// script of per-read levels, the exact timeline of input reads, indicator writes and
// pauses, and the exact output, cycle by cycle and to the last cycle.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "board_run.h"
#include "child.h"
#include "device_table.h"
#include "files.h"

namespace {

constexpr int kInput = 79;
constexpr int kIndicator = 82;
const std::string kInputValue = "/sys/class/gpio/gpio79/value";
const std::string kIndicatorValue = "/sys/class/gpio/gpio82/value";

// One monitor as its module behaves: levels, texts and pauses (microseconds, 0 = none).
struct Monitor {
    const char* routine;
    int cycles;
    const char* negative_message;
    int negative_pause_us;
    const char* positive_message;
    int positive_pause_us;
    int end_pause_us;
    bool one_read;  // the push button: one read per cycle, and anything but 0 is "not pushed"
    // From the product's device table: the level the routine calls negative (the other one
    // than its active level), and whether it drives an indicator.
    int negative_level = -1;
    bool indicator = false;
};

const char* const kMiniReedNegative = "the device mini reed is not magnetic inductive.";
const char* const kMiniReedPositive = "the device mini reed is magnetic inductive.";

// clang-format off
const Monitor kRows[] = {
    {"pushbotton", 930, "button is not pushed.", 0,
     "button is pushed.", 0, 10000, true},
    {"shock", 31000, "the device is not shocked.", 1000,
     "the device shocked.", 0, 1000, false},
    {"minireed", 31000, kMiniReedNegative, 1000, kMiniReedPositive, 0, 1000, false},
    {"reed", 31000, kMiniReedNegative, 10000, kMiniReedPositive, 0, 1000, false},
    {"tilt_switch", 31000, "the device tilt swith is closed.", 10000,
     "the device tilt switch is open.", 0, 1000, false},
    {"hall_magnatic", 310000, "the device halt magnatic is negative.", 10000,
     "the device halt magnatic is positive.", 0, 1000, false},
    {"linear_hall", 31000, "the device linear hall is negative.", 0,
     "the device linear hall is positive.", 0, 10000, false},
    {"flame", 31000, "the device flame is negative.", 10000,
     "the device flame is positive.", 0, 10000, false},
    {"touch", 3100000, "the device touch is negative.", 10000,
     "the device touch is positive.", 0, 1000, false},
    {"ball_switch", 310000, "the device ball switch is negative.", 100000,
     "the device ball switch is positive.", 10000, 0, false},
    {"microphone", 31000, "the device microphone is negative.", 1000,
     "the device microphone is positive.", 1000, 5000, false},
    {"photoresistor", 31000, "the device photoresistor is negative.", 0,
     "the device photoresistor is positive.", 0, 10000, false},
    {"light_cup", 3100000, "the device light cup is negative.", 10000,
     "the device light cup is positive.", 10000, 1000, false},
    {"tap_module", 31000, "the device tap module is negative.", 0,
     "the device tap module is positive.", 0, 10000, false},
    {"light_block", 31000, "the device light block is negative.", 0,
     "the device light block is positive.", 0, 10000, false},
    {"tracking", 31000, "the device track is negative.", 0,
     "the device track is positive.", 0, 10000, false},
    {"avoid", 31000, "the device avoid is negative.", 0,
     "the device avoid is positive.", 0, 10000, false},
};
// clang-format on

// The rows with what the product's table says of each routine's device.
std::vector<Monitor> with_table_facts() {
    std::vector<Monitor> monitors;
    for (Monitor m : kRows) {
        const test_support::ListedDevice& device = test_support::device_running(
            testing_board::native_gpio_demo_path(), std::string("kavrel_sensor_") + m.routine);
        m.negative_level = 1 - device.active;
        m.indicator = device.line("indicator") >= 0;
        monitors.push_back(m);
    }
    return monitors;
}
const std::vector<Monitor> kMonitors = with_table_facts();

void PrintTo(const Monitor& m, std::ostream* os) {
    *os << m.routine;
}

const Monitor& monitor(const std::string& routine) {
    for (const Monitor& m : kMonitors) {
        if (m.routine == routine) {
            return m;
        }
    }
    throw std::out_of_range(routine);
}

// What the input line gives each read: the values in turn, then the last one held (or the
// whole list repeated). -1 is a failed read, which prints `failure_line`.
struct ReadScript {
    std::vector<int> values;
    bool repeat = false;
    std::string failure_line = "read failed!, return 0";
    std::string scenario;  // the board for it; empty: a sequence model of `values`

    int value(size_t read) const {
        if (repeat) {
            return values[read % values.size()];
        }
        return values[std::min(read, values.size() - 1)];
    }
    std::string board() const {
        if (!scenario.empty()) {
            return scenario;
        }
        std::string text = "[[line]]\nnumber = 79\nmodel = \"sequence\"\nvalues = [";
        for (size_t i = 0; i < values.size(); ++i) {
            text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
        }
        return text + "]\nafter = \"" + (repeat ? "repeat" : "hold") + "\"\n";
    }
};

// A sequence model: one value per read, the last one held or the whole list repeated.
ReadScript sequence(std::vector<int> values, bool repeat = false) {
    ReadScript script;
    script.values = std::move(values);
    script.repeat = repeat;
    return script;
}

ReadScript held(int level) {
    return {{level},
            false,
            "",
            "[[line]]\nnumber = 79\nmodel = \"level\"\nlevel = " + std::to_string(level) + "\n"};
}

ReadScript every_read_fails() {
    return {{-1},
            false,
            "read failed!, return 0",
            "[[fault]]\npath = \"/sys/class/gpio/gpio79/value\"\nop = \"read\"\nerrno = \"EIO\"\n"};
}

ReadScript value_file_cannot_be_opened() {
    return {{-1},
            false,
            "open /sys/class/gpio/gpio79/value fail, line:185",
            "[[fault]]\npath = \"/sys/class/gpio/gpio79/value\"\nop = \"open\"\n"
            "errno = \"EACCES\"\n"};
}

// The timeline a run should show, cycle by cycle: "R1" a read giving 1, "R!" a failed read,
// "W0" an indicator write of 0, "S1000" a pause of 1000 us; and the output it should print.
class ExpectedRun {
  public:
    ExpectedRun(const Monitor& m, ReadScript script) : monitor_(m), script_(std::move(script)) {}

    // Compares one observed timeline entry with the next expected one.
    void observe(const std::string& token) {
        if (!mismatch_.empty()) {
            return;
        }
        if (pending_.empty()) {
            if (cycles_ == monitor_.cycles) {
                mismatch_ = "'" + token + "' after the last cycle";
                return;
            }
            next_cycle();
        }
        if (pending_.front() != token) {
            mismatch_ = "cycle " + std::to_string(cycles_ - 1) + ": expected '" + pending_.front() +
                        "', saw '" + token + "'";
            return;
        }
        pending_.pop_front();
        tally(token);
        if (observed_.size() < kKeptTokens) {
            observed_.push_back(token);
        }
    }

    // The first n timeline entries seen.
    std::vector<std::string> observed(size_t n) const {
        return {observed_.begin(), observed_.begin() + std::min(n, observed_.size())};
    }

    // Cycles begun so far; a cycle is complete when nothing of it is pending.
    int cycles() const { return cycles_; }
    bool between_cycles() const { return pending_.empty(); }
    const std::string& mismatch() const { return mismatch_; }
    const std::string& output() const { return output_; }

    // The output of the first n cycles, as a fresh run would print it.
    std::string output_of(int n) const {
        ExpectedRun other(monitor_, script_);
        while (other.cycles_ < n) {
            other.next_cycle();
        }
        return other.output_;
    }

    // What the run did, as the board saw it.
    struct Figures {
        int64_t reads = 0;
        int64_t indicator_writes = 0;
        int64_t pauses = 0;
        int64_t paused_us = 0;
    };
    const Figures& figures() const { return figures_; }

  private:
    void tally(const std::string& token) {
        switch (token[0]) {
            case 'R':
                ++figures_.reads;
                break;
            case 'W':
                ++figures_.indicator_writes;
                break;
            default:
                ++figures_.pauses;
                figures_.paused_us += std::stoll(token.substr(1));
        }
    }

    int read() {
        int level = script_.value(reads_++);
        pending_.push_back(level < 0 ? "R!" : "R" + std::to_string(level));
        if (level < 0) {
            print(script_.failure_line);
        }
        return level;
    }
    void pause(int us) {
        if (us != 0) {
            pending_.push_back("S" + std::to_string(us));
        }
    }
    void print(const std::string& line) { output_ += line + "\n"; }
    void indicator(int level) {
        if (monitor_.indicator) {
            pending_.push_back("W" + std::to_string(level));
        }
    }
    void negative() {
        indicator(0);
        print(monitor_.negative_message);
        pause(monitor_.negative_pause_us);
    }
    void positive() {
        print(monitor_.positive_message);
        print(monitor_.one_read ? "developer can add codes here." : "the device active now.");
        indicator(1);
        pause(monitor_.positive_pause_us);
    }
    void next_cycle() {
        ++cycles_;
        const int positive_level = 1 - monitor_.negative_level;
        if (monitor_.one_read) {
            if (read() != positive_level) {
                negative();
            } else {
                positive();
            }
        } else {
            if (read() == monitor_.negative_level) {
                negative();
            }
            if (read() == positive_level) {
                positive();
            }
        }
        pause(monitor_.end_pause_us);
    }

    const Monitor& monitor_;
    ReadScript script_;
    std::deque<std::string> pending_;
    size_t reads_ = 0;
    int cycles_ = 0;
    std::string output_;
    std::string mismatch_;
    static constexpr size_t kKeptTokens = 64;
    std::vector<std::string> observed_;
    Figures figures_;
};

// The timeline entry of one event-log entry, or "" for an entry outside the timeline.
std::string timeline_token(const nlohmann::json& entry) {
    const std::string op = entry.value("op", "");
    const std::string path = entry.value("path", "");
    if (op == "sleep") {
        return "S" + std::to_string(entry.value("ns", int64_t{0}) / 1000);
    }
    if (path == kInputValue && (op == "read" || op == "open")) {
        if (entry.contains("errno")) {
            return "R!";
        }
        // One read_value: an open, then one read that carries the level.
        if (op == "read") {
            return "R" + std::to_string(entry.value("level", -1));
        }
        return "";
    }
    if (path == kIndicatorValue && op == "write") {
        std::string bytes = entry.value("bytes", "");
        return "W" + bytes.substr(0, bytes.find('\n'));
    }
    return "";
}

// Stops the command that the board runs, not the board: a board that went first would
// leave the command a moment to go on after its reads fail, which a stopped run must not
// show. The board then ends as the command has.
void stop_command(pid_t board) {
    std::ifstream children("/proc/" + std::to_string(board) + "/task/" + std::to_string(board) +
                           "/children");
    pid_t command = 0;
    if (children >> command && command > 0) {
        kill(command, SIGKILL);
    } else {
        kill(board, SIGKILL);
    }
}

struct MonitorRun {
    int status = -1;
    std::string out;
    std::string err;
};

// How much of a run is enough: at least this many cycles and this much output flushed.
struct StopAfter {
    int cycles = 0;
    size_t output_bytes = 0;
};

// Runs one routine on the board, feeding each event-log entry to `expected` as the board
// writes it (through a pipe: the log of a long run would not fit in memory). The run is
// stopped once `stop` is met (if given), at the first entry that differs from `expected`, or
// after `timeout_s` seconds.
MonitorRun run_routine(const Monitor& m, const std::string& scenario, ExpectedRun& expected,
                       int timeout_s, const StopAfter* stop = nullptr) {
    static int serial = 0;
    const std::string base = testing_board::scratch_dir() + "/monitor" + std::to_string(getpid()) +
                             "-" + std::to_string(serial++);
    const std::string log_path = base + ".log";
    const std::string out_path = base + ".out";
    const std::string err_path = base + ".err";
    const std::string scenario_path = base + ".toml";
    std::ofstream(scenario_path) << scenario;
    if (mkfifo(log_path.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    // Opened before the board starts, so that no entry is lost.
    int log_fd = ::open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    std::vector<std::string> argv = {testing_board::simboard_path(),
                                     "run",
                                     "--clock",
                                     "virtual",
                                     "--scenario",
                                     scenario_path,
                                     "--log",
                                     log_path,
                                     "--"};
    std::vector<std::string> command = {testing_board::modcall_path(),
                                        std::string("kavrel_sensor_") + m.routine,
                                        std::to_string(kInput)};
    if (m.indicator) {
        command.push_back(std::to_string(kIndicator));
    }
    command = testing_board::started_command(command);
    argv.insert(argv.end(), command.begin(), command.end());
    test_support::ChildOptions options;
    options.environment = testing_board::board_environment();
    options.out_file = out_path;
    options.err_file = err_path;
    // The routine is stopped at timeout_s; the board itself only if it then does not end.
    options.deadline = std::chrono::seconds(timeout_s + 60);
    test_support::Child child(argv, options);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::string partial;
    auto take = [&](const char* data, size_t size) {
        partial.append(data, size);
        size_t start = 0;
        for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string token = timeline_token(
                nlohmann::json::parse(std::string_view(partial).substr(start, end - start)));
            if (!token.empty()) {
                expected.observe(token);
            }
        }
        partial.erase(0, start);
    };
    std::error_code no_file;
    bool exited = false;
    bool killed = false;
    char buffer[1 << 16];
    while (true) {
        // A timeline that went wrong cannot come right again: the run is stopped at once, and
        // the test says where it went wrong instead of waiting out the routine or the deadline.
        if (!killed &&
            (std::chrono::steady_clock::now() > deadline || !expected.mismatch().empty() ||
             (stop != nullptr && expected.cycles() > stop->cycles &&
              std::filesystem::file_size(out_path, no_file) >= stop->output_bytes && !no_file))) {
            stop_command(child.pid());
            killed = true;
        }
        pollfd pfd = {log_fd, POLLIN, 0};
        poll(&pfd, 1, 100);
        ssize_t n = (pfd.revents & POLLIN) != 0 ? read(log_fd, buffer, sizeof buffer) : 0;
        if (n > 0) {
            take(buffer, static_cast<size_t>(n));
            continue;
        }
        if (exited) {
            break;
        }
        if ((pfd.revents & POLLHUP) != 0) {
            usleep(10000);  // the board closed its log and is about to end
        }
        if (!child.running()) {
            exited = true;  // one more pass drains what is left in the pipe
            continue;
        }
    }
    ::close(log_fd);
    unlink(log_path.c_str());

    MonitorRun run;
    run.status = child.wait().status;
    run.out = test_support::read_file(out_path);
    run.err = test_support::read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    unlink(scenario_path.c_str());
    return run;
}

// Runs a routine to its last cycle and checks the whole timeline and the whole output.
void expect_full_run(const Monitor& m, const ReadScript& script, const char* case_name,
                     int timeout_s) {
    ExpectedRun expected(m, script);
    const auto start = std::chrono::steady_clock::now();
    MonitorRun run = run_routine(m, script.board(), expected, timeout_s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const ExpectedRun::Figures& seen = expected.figures();
    // For people reading a long run's log (tools/long-runs collects these lines).
    std::printf(
        "figures: %s %s: %d cycles, %lld reads, %lld indicator writes, %lld pauses, "
        "%.1f s of board time in %.1f s\n",
        m.routine, case_name, expected.cycles(), static_cast<long long>(seen.reads),
        static_cast<long long>(seen.indicator_writes), static_cast<long long>(seen.pauses),
        static_cast<double>(seen.paused_us) / 1e6, took.count());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(expected.mismatch(), "");
    EXPECT_EQ(expected.cycles(), m.cycles);
    EXPECT_TRUE(expected.between_cycles()) << "the last cycle is incomplete";
    // Compared whole; a difference is reported by its first line rather than megabytes.
    if (run.out != expected.output()) {
        size_t at = std::mismatch(run.out.begin(), run.out.end(), expected.output().begin(),
                                  expected.output().end())
                        .first -
                    run.out.begin();
        ADD_FAILURE() << "output differs at byte " << at << " of " << run.out.size()
                      << " (expected " << expected.output().size() << " bytes): '"
                      << run.out.substr(at, 80) << "' instead of '"
                      << expected.output().substr(at, 80) << "'";
    }
}

// ---- The first cycles of every monitor, on a script of changing levels -----------------------

// Seven cycles of two reads: negative twice, a change from negative to positive between the
// reads, the reverse change, positive twice, two failed reads, a failed second and a failed
// first read; then the negative level held.
ReadScript changing_levels(const Monitor& m) {
    const int neg = m.negative_level;
    const int pos = 1 - neg;
    return sequence({neg, neg, neg, pos, pos, neg, pos, pos, -1, -1, neg, -1, -1, pos, neg});
}
constexpr int kScriptedCycles = 7;

class FirstCycles : public testing::TestWithParam<Monitor> {};

TEST_P(FirstCycles, FollowTheLevelsReadByReadWithTheirPauses) {
    const Monitor& m = GetParam();
    ReadScript script = changing_levels(m);
    ExpectedRun expected(m, script);
    // A routine always runs all its cycles: this one is stopped from outside once the
    // scripted cycles and some of the held level are seen and their output flushed.
    StopAfter stop;
    stop.cycles = kScriptedCycles + (m.one_read ? kScriptedCycles : 0) + 10;
    stop.output_bytes = expected.output_of(stop.cycles).size();
    MonitorRun run = run_routine(m, script.board(), expected, 120, &stop);
    EXPECT_EQ(expected.mismatch(), "");
    EXPECT_GT(expected.cycles(), stop.cycles);
    // The output of a stopped run is what the program had flushed: a prefix.
    EXPECT_EQ(run.out, expected.output().substr(0, run.out.size()));
    EXPECT_GE(run.out.size(), stop.output_bytes);
}

INSTANTIATE_TEST_SUITE_P(Monitors, FirstCycles, testing::ValuesIn(kMonitors),
                         [](const testing::TestParamInfo<Monitor>& test_case) {
                             return std::string(test_case.param.routine);
                         });

// A change between the two reads of one cycle, spelt out for the flame sensor.
TEST(FirstCycles, AFlameSeenBetweenTheReadsOfACycleWritesTheIndicatorTwice) {
    const Monitor& flame = monitor("flame");
    ReadScript script = sequence({1, 0, 0, 1, 1});
    ExpectedRun expected(flame, script);
    StopAfter stop;
    stop.cycles = 10;
    stop.output_bytes = 150;
    MonitorRun run = run_routine(flame, script.board(), expected, 120, &stop);
    EXPECT_EQ(expected.mismatch(), "");
    const std::vector<std::string> first_cycles = {
        "R1", "W0", "S10000", "R0", "W1",    "S10000",  // no flame, then a flame: both branches
        "R0", "R1", "S10000",                           // the reverse change: neither branch
        "R1", "W0", "S10000", "R1", "S10000"};          // no flame from then on
    EXPECT_EQ(expected.observed(first_cycles.size()), first_cycles);
    EXPECT_TRUE(
        run.out.starts_with("the device flame is negative.\n"
                            "the device flame is positive.\n"
                            "the device active now.\n"
                            "the device flame is negative.\n"
                            "the device flame is negative.\n"))
        << run.out.substr(0, 200);
}

// ---- Push button: either-or on one read per cycle, to the last cycle ------------------------

struct FullCase {
    const char* name;
    const char* routine;
    ReadScript script;
};

void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.routine << " " << c.name;
}

class FullRun : public testing::TestWithParam<FullCase> {};

TEST_P(FullRun, ToTheLastCycle) {
    const FullCase& c = GetParam();
    expect_full_run(monitor(c.routine), c.script, c.name, 600);
}

std::string full_case_name(const testing::TestParamInfo<FullCase>& test_case) {
    return test_case.param.name;
}

INSTANTIATE_TEST_SUITE_P(PushButton, FullRun,
                         testing::Values(FullCase{"Released", "pushbotton", held(1)},
                                         FullCase{"Pressed", "pushbotton", held(0)},
                                         FullCase{"ReadsFail", "pushbotton", every_read_fails()},
                                         FullCase{"CannotOpen", "pushbotton",
                                                  value_file_cannot_be_opened()},
                                         FullCase{"PressedTwiceAMinusOneBetween", "pushbotton",
                                                  sequence({1, 1, 0, 0, -1, 0, 1})}),
                         full_case_name);

// ---- Long runs: every other monitor to its last cycle -----------------------------------------
// A 31000-cycle run takes half a minute to a minute of real time on the board (each read is
// several filesystem requests, each indicator write a shell); these run from tools/long-runs.

class LongRun : public testing::TestWithParam<FullCase> {};

TEST_P(LongRun, ToTheLastCycle) {
    const FullCase& c = GetParam();
    expect_full_run(monitor(c.routine), c.script, c.name, 4 * 3600);
}

std::vector<FullCase> long_cases() {
    std::vector<FullCase> cases;
    for (const Monitor& m : kMonitors) {
        if (m.cycles <= 31000 && std::string(m.routine) != "pushbotton") {
            // Held at each level, and on a line whose every read fails.
            cases.push_back({"negative", m.routine, held(m.negative_level)});
            cases.push_back({"positive", m.routine, held(1 - m.negative_level)});
            cases.push_back({"reads_fail", m.routine, every_read_fails()});
        } else if (m.cycles > 31000) {
            // A level that changes between every two reads takes neither branch: the
            // timeline is reads and end-of-cycle pauses only, and counts the cycles exactly.
            cases.push_back({"reads_counted", m.routine,
                             sequence({1 - m.negative_level, m.negative_level}, true)});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Monitors, LongRun, testing::ValuesIn(long_cases()),
                         [](const testing::TestParamInfo<FullCase>& test_case) {
                             return std::string(test_case.param.routine) + "_" +
                                    test_case.param.name;
                         });

}  // namespace
