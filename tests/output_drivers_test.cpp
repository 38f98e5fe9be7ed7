// SPDX-License-Identifier: MIT
// The output-module drivers run by name on the board: every write, pause and printed line in
// the order the board saw them, and the levels the lines keep afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board_run.h"

using testing_board::gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::vcd_changes;

namespace {

// One observation a line: "gpio79/value 1", "usleep(10000)", "print the device ...".
using Trace = std::vector<std::string>;

Trace operator+(Trace a, const Trace& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Trace times(int count, const Trace& cycle) {
    Trace all;
    all.reserve(cycle.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        all.insert(all.end(), cycle.begin(), cycle.end());
    }
    return all;
}

Trace usleep_us(int us) {
    return {"usleep(" + std::to_string(us) + ")"};
}
Trace sleep_s(int s) {
    return {"sleep(" + std::to_string(s) + ")"};
}
Trace print(const std::string& text) {
    return {"print " + text};
}

// One value per line, written in parameter order.
Trace write_levels(const std::vector<int>& lines, const std::vector<int>& levels) {
    Trace step;
    for (size_t i = 0; i < lines.size(); ++i) {
        step.push_back("gpio" + std::to_string(lines[i]) + "/value " + std::to_string(levels[i]));
    }
    return step;
}

Trace write_level(int line, int level) {
    return write_levels({line}, {level});
}

// Every line exported and made an output with edges off, in parameter order.
Trace setup_outputs(const std::vector<int>& lines) {
    Trace setup;
    for (int line : lines) {
        std::string name = "gpio" + std::to_string(line);
        setup.insert(setup.end(), {"export " + std::to_string(line), name + "/direction out",
                                   name + "/edge none"});
    }
    return setup;
}

Trace program_start(const std::string& device) {
    return print("optarg is " + device + ", kavrel_case: " + device + " ") +
           print("test the device begins in 3 seconds.") + sleep_s(3);
}

// The board's record as a trace: sleeps, stores to sysfs files (a refused one with its
// error) and the lines the command sent to the log.
Trace trace_of(const RunResult& run) {
    static const std::string kGpio = "/sys/class/gpio/";
    Trace trace;
    for (const auto& entry : run.log) {
        const std::string op = entry.value("op", "");
        if (op == "sleep") {
            const std::string fn = entry.value("fn", "");
            const int64_t ns = entry.value("ns", int64_t{0});
            trace.push_back(fn == "sleep"    ? "sleep(" + std::to_string(ns / 1000000000) + ")"
                            : fn == "usleep" ? "usleep(" + std::to_string(ns / 1000) + ")"
                                             : fn + "(" + std::to_string(ns) + " ns)");
        } else if (op == "write") {
            std::string path = entry.value("path", "");
            std::string bytes = entry.value("bytes", "");
            if (!bytes.empty() && bytes.back() == '\n') {
                bytes.pop_back();
            }
            if (path.rfind(kGpio, 0) == 0) {
                path.erase(0, kGpio.size());
            }
            std::string text = path;
            text += " ";
            text += bytes;
            if (entry.contains("errno")) {
                text += " refused " + entry.value("errno", "");
            }
            trace.push_back(text);
        } else if (op == "text") {
            trace.push_back("print " + entry.value("text", ""));
        }
    }
    return trace;
}

// Where two traces part, for a readable failure on traces of thousands of entries.
std::string difference(const Trace& actual, const Trace& expected) {
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
        ++i;
    }
    if (i == actual.size() && i == expected.size()) {
        return "";
    }
    std::ostringstream text;
    text << "traces part at entry " << i << " of " << actual.size() << " (expected "
         << expected.size() << "): got '" << (i < actual.size() ? actual[i] : "<end>")
         << "', expected '" << (i < expected.size() ? expected[i] : "<end>") << "'";
    return text.str();
}

// Runs gpio_demo -s DEVICE with its standard output line by line into the event log, so
// that printed lines fall in order among the writes and pauses; then prints the value of
// each line given. A timeout stops the run from outside after that many seconds.
RunResult run_device(const std::string& device, const std::vector<int>& lines_after,
                     const std::string& scenario = "", int board_timeout_s = 600) {
    std::string script =
        "stdbuf -oL \"$1\" -s \"$2\" >> \"$SIMCLOCK_LOG\"; status=$?; shift 2; "
        "for line; do cat /sys/class/gpio/gpio$line/value; done; exit $status";
    std::vector<std::string> command = {"sh", "-c", script, "run_device", gpio_demo_path(), device};
    for (int line : lines_after) {
        command.push_back(std::to_string(line));
    }
    RunOptions options;
    options.scenario = scenario;
    options.timeout_s = board_timeout_s;
    return run_on_board(command, options);
}

// Runs a routine that only a signal ends until the board has logged `writes` writes of value
// files, then sends it SIGTERM as a person's kill would, and prints the levels of
// `lines_after`. The stop waits on the count, not on the wall clock, so a slow machine only
// makes the run longer.
RunResult run_device_until_writes(const std::string& device, int writes,
                                  const std::vector<int>& lines_after,
                                  const RunOptions& options = {}) {
    // The watcher runs without the virtual clock, so that its pauses are real ones and stay
    // out of the log.
    const std::string watcher =
        "while kill -0 \"$1\" 2>/dev/null && "
        "[ \"$(grep -c '\"op\":\"write\",\"path\":\"[^\"]*/value\"' \"$SIMCLOCK_LOG\")\" "
        "-lt \"$2\" ]; do sleep 0.05; done";
    std::string script =
        "stdbuf -oL \"$1\" -s \"$2\" >> \"$SIMCLOCK_LOG\" & pid=$!; "
        "env -u LD_PRELOAD sh -c \"$3\" watcher $pid \"$4\"; "
        "kill -TERM $pid; wait $pid; status=$?; shift 4; "
        "for line; do cat /sys/class/gpio/gpio$line/value; done; exit $status";
    std::vector<std::string> command = {"sh",
                                        "-c",
                                        script,
                                        "run_device",
                                        gpio_demo_path(),
                                        device,
                                        watcher,
                                        std::to_string(writes)};
    for (int line : lines_after) {
        command.push_back(std::to_string(line));
    }
    return run_on_board(command, options);
}

constexpr int kStoppedBySigterm = 128 + SIGTERM;

std::string levels_text(const std::vector<int>& levels) {
    std::string text;
    for (int level : levels) {
        text += std::to_string(level) + "\n";
    }
    return text;
}

// ---- One table over the drivers that return ------------------------------------------------

const std::vector<int> kOne = {79};
const std::vector<int> kTwo = {79, 82};
const std::vector<int> kThree = {79, 82, 81};

struct DriverCase {
    const char* device;
    std::vector<int> lines;
    Trace (*sequence)(const std::vector<int>& lines);
    std::vector<int> levels_at_return;
};

Trace relay_sequence(const std::vector<int>& lines) {
    return times(10, write_level(lines[0], 1) + print("the device relay is active.") + sleep_s(1) +
                         write_level(lines[0], 0) + sleep_s(1));
}

Trace active_buzzer_sequence(const std::vector<int>& lines) {
    return times(10, write_level(lines[0], 1) + usleep_us(100000) + write_level(lines[0], 0) +
                         usleep_us(100000));
}

Trace twocolor_sequence(const std::vector<int>& lines) {
    return times(310, usleep_us(10000) + write_levels(lines, {1, 0}) + usleep_us(10000) +
                          write_levels(lines, {0, 1}) + usleep_us(10000) +
                          write_levels(lines, {1, 1}) + usleep_us(10000) +
                          write_levels(lines, {0, 0}) + usleep_us(2000));
}

Trace hold_high_sequence(const std::vector<int>& lines) {
    return write_level(lines[0], 1) + times(310, usleep_us(10000)) + write_level(lines[0], 0);
}

Trace threecolor_sequence(const std::vector<int>& lines) {
    return times(310, usleep_us(15000) + write_levels(lines, {1, 0, 0}) + usleep_us(15000) +
                          write_levels(lines, {0, 1, 1}) + usleep_us(15000) +
                          write_levels(lines, {1, 1, 0}) + usleep_us(15000) +
                          write_levels(lines, {0, 0, 0}));
}

Trace ir_emitter_sequence(const std::vector<int>& lines) {
    return times(310000, write_level(lines[0], 1) + usleep_us(1000));
}

const DriverCase kDrivers[] = {
    {"relay", kOne, relay_sequence, {0}},
    {"buzzer", kOne, active_buzzer_sequence, {0}},
    {"twocolor", kTwo, twocolor_sequence, {0, 0}},
    {"sevencolor", kOne, hold_high_sequence, {0}},
    {"laseremit", kOne, hold_high_sequence, {0}},
    {"threecolor", kThree, threecolor_sequence, {0, 0, 0}},
};

void PrintTo(const DriverCase& driver, std::ostream* out) {
    *out << driver.device;
}

class OutputDriver : public testing::TestWithParam<DriverCase> {};

TEST_P(OutputDriver, WritesPausesPrintsAndLevelsAtReturn) {
    const DriverCase& driver = GetParam();
    RunResult run = run_device(driver.device, driver.lines);
    ASSERT_EQ(run.status, 0) << run.err;
    Trace expected =
        program_start(driver.device) + setup_outputs(driver.lines) + driver.sequence(driver.lines);
    EXPECT_EQ(difference(trace_of(run), expected), "");
    EXPECT_EQ(run.out, levels_text(driver.levels_at_return));
}

INSTANTIATE_TEST_SUITE_P(Drivers, OutputDriver, testing::ValuesIn(kDrivers),
                         [](const auto& param_info) {
                             return std::string(param_info.param.device);
                         });

// ---- Aliases --------------------------------------------------------------------------------

// The log without what differs between two processes (pids) or two names on the command line.
std::vector<nlohmann::json> board_record(const RunResult& run) {
    std::vector<nlohmann::json> record;
    for (nlohmann::json entry : run.log) {
        if (entry.value("op", "") != "text") {
            entry.erase("pid");
            record.push_back(entry);
        }
    }
    return record;
}

struct AliasCase {
    const char* alias;
    const char* target;
    std::vector<int> lines;
};

void PrintTo(const AliasCase& alias, std::ostream* out) {
    *out << alias.alias;
}

class OutputAlias : public testing::TestWithParam<AliasCase> {};

TEST_P(OutputAlias, LogIdenticalToItsTarget) {
    const AliasCase& alias = GetParam();
    RunResult target = run_device(alias.target, alias.lines);
    RunResult run = run_device(alias.alias, alias.lines);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<nlohmann::json> expected = board_record(target);
    std::vector<nlohmann::json> actual = board_record(run);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i], expected[i]) << "entry " << i;
    }
    EXPECT_EQ(run.out, target.out);
}

INSTANTIATE_TEST_SUITE_P(Aliases, OutputAlias,
                         testing::Values(AliasCase{"littletwocolor", "twocolor", kTwo},
                                         AliasCase{"threecolorsmd", "threecolor", kThree}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.alias);
                         });

// ---- A line that cannot be configured -------------------------------------------------------

TEST(OutputDriverFailures, RelayPlaysItsWholeSequenceOnALineItCannotConfigure) {
    // The direction file refuses to open, so the line stays an input and refuses each value.
    RunResult run = run_device("relay", {},
                               "[[fault]]\n"
                               "path = \"/sys/class/gpio/gpio79/direction\"\n"
                               "op = \"open\"\n"
                               "errno = \"EACCES\"\n");
    // The set-up's cause at once, the tally at the end, and a status that says so.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.find("gpio_demo: line 79: may not write /sys/class/gpio/gpio79/direction: "
                           "EACCES (Permission denied)"),
              0U)
        << run.err;
    EXPECT_TRUE(run.err.ends_with(
        "gpio_demo: the test did not pass: line 79: set-up failed, 20 of 20 writes failed\n"))
        << run.err;
    Trace expected =
        program_start("relay") + Trace{"export 79"} +
        print("open /sys/class/gpio/gpio79/direction fail") +
        times(10, Trace{"gpio79/value 1 refused EPERM"} + print("the device relay is active.") +
                      sleep_s(1) + Trace{"gpio79/value 0 refused EPERM"} + sleep_s(1));
    EXPECT_EQ(difference(trace_of(run), expected), "");
}

// A run stopped by a signal ends with a write of 0 to its output line, after whatever of its
// sequence it played: the trace without that write.
Trace without_the_stop(Trace trace, int line) {
    const std::string stop = "gpio" + std::to_string(line) + "/value 0";
    EXPECT_FALSE(trace.empty());
    if (!trace.empty()) {
        EXPECT_EQ(trace.back(), stop) << "the stopped run did not end by driving the line to 0";
        trace.pop_back();
    }
    return trace;
}

// ---- The infrared emitter: 310000 cycles --------------------------------------------------

TEST(OutputDriverStopped, InfraredEmitterWritesOnlyOnesOneMillisecondApart) {
    RunResult run = run_device_until_writes("iremit", 40, {79});
    EXPECT_EQ(run.status, kStoppedBySigterm) << "the emitter should still be running when stopped";
    Trace actual = without_the_stop(trace_of(run), 79);
    Trace start = program_start("iremit") + setup_outputs(kOne);
    ASSERT_GT(actual.size(), start.size() + 2 * 20) << "fewer than 20 cycles before the stop";
    Trace expected = start + ir_emitter_sequence(kOne);
    expected.resize(actual.size());
    EXPECT_EQ(difference(actual, expected), "");
    // Stopped, the emitter is switched off.
    EXPECT_EQ(run.out, "0\n");
}

TEST(LongOutputDriver, InfraredEmitterRunsAllItsCyclesAndStaysHigh) {
    // 310000 shell commands: a quarter of an hour on a busy machine.
    RunResult run = run_device("iremit", {79}, "", 3000);
    ASSERT_EQ(run.status, 0) << run.err;
    Trace expected = program_start("iremit") + setup_outputs(kOne) + ir_emitter_sequence(kOne);
    EXPECT_EQ(difference(trace_of(run), expected), "");
    EXPECT_EQ(run.out, "1\n");
}

// ---- The passive buzzer: two tones in turn until stopped ------------------------------------

Trace passive_buzzer_sequence(size_t at_least) {
    Trace tones;
    while (tones.size() < at_least) {
        tones = tones + times(80, write_level(79, 1) + usleep_us(1000) + write_level(79, 0) +
                                      usleep_us(1000));
        tones = tones + times(80, write_level(79, 1) + usleep_us(2000) + write_level(79, 0) +
                                      usleep_us(2000));
    }
    return tones;
}

TEST(OutputDriverStopped, PassiveBuzzerAlternatesItsTwoTonesUntilStopped) {
    RunResult run = run_device_until_writes("passivebuzzer", 700, {79});
    EXPECT_EQ(run.status, kStoppedBySigterm) << "the buzzer should still be running when stopped";
    Trace actual = without_the_stop(trace_of(run), 79);
    Trace start = program_start("passivebuzzer") + setup_outputs(kOne);
    // Two whole tones and the start of the first again: 320 periods of two writes, two pauses.
    ASSERT_GT(actual.size(), start.size() + 4 * 321) << "stopped before the tones came round";
    Trace expected = start + passive_buzzer_sequence(actual.size());
    expected.resize(actual.size());
    EXPECT_EQ(difference(actual, expected), "");
}

TEST(OutputDriverStopped, PassiveBuzzerWaveformHasBothHalfPeriods) {
    RunOptions options;
    options.want_vcd = true;
    RunResult run = run_device_until_writes("passivebuzzer", 600, {}, options);
    EXPECT_EQ(run.status, kStoppedBySigterm);
    auto changes = vcd_changes(run.vcd, "gpio79");
    ASSERT_GT(changes.size(), 3u * 160 + 1) << "fewer than three tones in the waveform";
    // The first change is the set-up's level and the first write of 1, at one instant.
    ASSERT_EQ(changes[0].second, 1);
    for (size_t i = 0; i < 3 * 160; ++i) {
        const int64_t half_period_ns = (i / 160) % 2 == 0 ? 1000000 : 2000000;
        const int64_t length = changes[i + 1].first - changes[i].first;
        // Board time: the pause itself plus what the shells' clock reads cost, a few µs.
        EXPECT_GE(length, half_period_ns) << "half-period " << i;
        EXPECT_LT(length, half_period_ns + 100000) << "half-period " << i;
        EXPECT_EQ(changes[i].second, i % 2 == 0 ? 1 : 0) << "half-period " << i;
    }
}

}  // namespace
