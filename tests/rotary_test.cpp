// SPDX-License-Identifier: MIT
// The rotary encoder turn detector on the board: the lines it prints for each poll of
// clock, data and switch, the steps it recognises, the state it keeps from one call to the
// next; and the board's knob model that a hand, a script or a test turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "board_run.h"

using testing_board::gpio_demo_path;
using testing_board::modcall_path;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::scratch_dir;
using testing_board::simboard_path;

namespace {

constexpr int kPolls = 31000;
constexpr int kSwitchLine = 79;
constexpr int kDataLine = 82;
constexpr int kClockLine = 81;

const std::string kRight =
    "the device rotary is turnning right.................................................";
const std::string kLeft =
    "the device rotary is turnning left xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// What the three lines read in one poll; -1 makes that read fail.
struct Poll {
    int clk;
    int dt;
    int sw = 1;
};

// A message expected right after the line of one poll.
struct Message {
    int poll;
    char direction;  // 'R' or 'L'
};

struct RotaryCase {
    const char* name;
    std::vector<Poll> polls;
    std::vector<Message> messages;
};

// Every case ends with both outputs held high, which arms and never reports.
const Poll kNeutral{1, 1, 1};

// clang-format off
const RotaryCase kCases[] = {
    {"right_ends_on_both_low", {{1, 1}, {1, 0}, {0, 0}}, {{2, 'R'}}},
    {"right_ends_on_clock_low_data_high", {{1, 1}, {1, 0}, {0, 1}}, {{2, 'R'}}},
    {"left_ends_on_both_low", {{1, 1}, {0, 1}, {0, 0}}, {{2, 'L'}}},
    {"left_ends_on_clock_high_data_low", {{1, 1}, {0, 1}, {1, 0}}, {{2, 'L'}}},
    {"right_step_then_left_from_the_same_poll", {{1, 1}, {1, 0}, {0, 1}, {0, 0}},
     {{2, 'R'}, {3, 'L'}}},
    {"full_right_cycle_reports_once", {{1, 1}, {1, 0}, {0, 0}, {0, 1}, {1, 1}}, {{2, 'R'}}},
    {"full_left_cycle_reports_once", {{1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}}, {{2, 'L'}}},
    {"both_high_again_rearms_without_a_message", {{1, 1}, {1, 0}, {1, 1}, {0, 0}}, {}},
    {"no_step_without_both_high_first", {{1, 0}, {0, 0}, {0, 1}, {0, 0}, {1, 0}}, {}},
    {"failed_reads_change_nothing", {{1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, 0}}, {{4, 'R'}}},
    {"failed_data_read_at_second_stage", {{1, 1}, {1, 0}, {0, -1}, {0, 0}}, {{3, 'R'}}},
    {"repeated_phase_changes_nothing", {{1, 1}, {1, 0}, {1, 0}, {1, 0}, {0, 0}}, {{4, 'R'}}},
    {"right_waits_armed_through_other_pairs", {{1, 1}, {0, 0}, {0, 1}, {1, 0}, {0, 0}},
     {{3, 'L'}, {4, 'R'}}},
    {"left_waits_armed_through_other_pairs", {{1, 1}, {0, 0}, {1, 0}, {0, 1}, {0, 0}},
     {{3, 'R'}, {4, 'L'}}},
    {"left_second_stage_holds_on_clock_low", {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 0}},
     {{4, 'L'}}},
    {"two_right_steps", {{1, 1}, {1, 0}, {0, 0}, {1, 1}, {1, 0}, {0, 1}}, {{2, 'R'}, {5, 'R'}}},
    {"switch_is_printed_and_ignored", {{1, 1, 0}, {1, 0, -1}, {0, 0, 0}, {1, 1, -1}},
     {{2, 'R'}}},
};
// clang-format on

void PrintTo(const RotaryCase& rotary_case, std::ostream* out) {
    *out << rotary_case.name;
}

std::string sequence_line(int number, const std::vector<int>& values) {
    std::string text =
        "[[line]]\nnumber = " + std::to_string(number) + "\nmodel = \"sequence\"\nvalues = [";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    }
    return text + "]\n";
}

// One sequence model a line, each holding its last value (the neutral poll) to the end.
std::string sequences_scenario(const std::vector<Poll>& polls) {
    std::vector<int> clk, dt, sw;
    for (const Poll& poll : polls) {
        clk.push_back(poll.clk);
        dt.push_back(poll.dt);
        sw.push_back(poll.sw);
    }
    clk.push_back(kNeutral.clk);
    dt.push_back(kNeutral.dt);
    sw.push_back(kNeutral.sw);
    return sequence_line(kClockLine, clk) + sequence_line(kDataLine, dt) +
           sequence_line(kSwitchLine, sw);
}

// The printed lines of `count` polls: the failure line of each read that fails (data, clock,
// switch, in reading order), the poll's line, and the messages expected after it.
std::vector<std::string> expected_lines(const RotaryCase& rotary_case, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        const Poll& poll = i < static_cast<int>(rotary_case.polls.size())
                               ? rotary_case.polls[static_cast<size_t>(i)]
                               : kNeutral;
        for (int level : {poll.dt, poll.clk, poll.sw}) {
            if (level < 0) {
                lines.emplace_back("read failed!, return 0");
            }
        }
        char text[64];
        std::snprintf(text, sizeof text, "sw is %d, clk is %d, and dt is %d", poll.sw, poll.clk,
                      poll.dt);
        lines.emplace_back(text);
        for (const Message& message : rotary_case.messages) {
            if (message.poll == i) {
                lines.push_back(message.direction == 'R' ? kRight : kLeft);
            }
        }
    }
    return lines;
}

// Standard error of a whole call: at the first failed read of each line, the line's one
// diagnostic naming the file and the reason, then modcall's result line.
std::string expected_err(const RotaryCase& rotary_case) {
    std::string err;
    std::vector<int> told;
    for (const Poll& poll : rotary_case.polls) {
        for (auto [line, level] : {std::pair{kDataLine, poll.dt}, std::pair{kClockLine, poll.clk},
                                   std::pair{kSwitchLine, poll.sw}}) {
            if (level < 0 && std::find(told.begin(), told.end(), line) == told.end()) {
                told.push_back(line);
                err += "gpio_demo: line " + std::to_string(line) +
                       ": cannot read /sys/class/gpio/gpio" + std::to_string(line) +
                       "/value: EIO (Input/output error)\n";
            }
        }
    }
    return err + "modcall: kavrel_sensor_rotary_encode = 0\n";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The set-up and the reads and pauses of the first `count` polls, as the board saw them:
// each value read once from its start, failed or not.
std::vector<std::string> board_trace(const RunResult& run, size_t limit) {
    std::vector<std::string> trace;
    for (const auto& entry : run.log) {
        if (trace.size() == limit) {
            break;
        }
        const std::string op = entry.value("op", "");
        const std::string path = entry.value("path", "");
        if (op == "write") {
            trace.push_back(path + " " + entry.value("bytes", ""));
        } else if (op == "read") {
            trace.push_back("read " + path);
        } else if (op == "sleep") {
            trace.push_back(entry.value("fn", "") + "(" +
                            std::to_string(entry.value("ns", int64_t{0}) / 1000) + ")");
        }
    }
    return trace;
}

std::vector<std::string> expected_board_trace(size_t polls) {
    std::vector<std::string> trace;
    for (int line : {kSwitchLine, kDataLine, kClockLine}) {
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
        trace.insert(trace.end(), {"/sys/class/gpio/export " + std::to_string(line) + "\n",
                                   dir + "/direction in", dir + "/edge none"});
    }
    for (size_t i = 0; i < polls; ++i) {
        for (int line : {kDataLine, kClockLine, kSwitchLine}) {
            trace.push_back("read /sys/class/gpio/gpio" + std::to_string(line) + "/value");
        }
        trace.emplace_back("usleep(10000)");
    }
    return trace;
}

// Runs the routine with its standard output line by line through `head`, which stops it
// from outside after `lines` lines.
RunResult run_rotary_lines(const std::string& scenario, const std::string& calls, size_t lines) {
    RunOptions options;
    options.scenario = scenario;
    options.timeout_s = 600;
    return run_on_board({"sh", "-c", "stdbuf -oL \"$1\" " + calls + " | head -n \"$2\"",
                         "run_rotary_lines", modcall_path(), std::to_string(lines)},
                        options);
}

const char* kOneCall = "kavrel_sensor_rotary_encode 79 82 81";

class RotaryPolls : public testing::TestWithParam<RotaryCase> {};

TEST_P(RotaryPolls, FirstPollsPrintLevelsAndSteps) {
    const RotaryCase& rotary_case = GetParam();
    const int polls = static_cast<int>(rotary_case.polls.size()) + 3;
    std::vector<std::string> expected = expected_lines(rotary_case, polls);
    RunResult run =
        run_rotary_lines(sequences_scenario(rotary_case.polls), kOneCall, expected.size());
    EXPECT_EQ(run.out, joined(expected));
    std::vector<std::string> board = expected_board_trace(static_cast<size_t>(polls));
    std::vector<std::string> seen = board_trace(run, board.size());
    ASSERT_EQ(seen.size(), board.size());
    for (size_t i = 0; i < board.size(); ++i) {
        EXPECT_EQ(seen[i], board[i]) << "entry " << i;
    }
}

// The same cases over the whole call: minutes each, so they run as long tests.
class RotaryWholeCall : public testing::TestWithParam<RotaryCase> {};

TEST_P(RotaryWholeCall, PollsThirtyOneThousandTimesWithOnlyTheseSteps) {
    const RotaryCase& rotary_case = GetParam();
    RunOptions options;
    options.scenario = sequences_scenario(rotary_case.polls);
    options.timeout_s = 1800;
    RunResult run =
        testing_board::call_on_board({"kavrel_sensor_rotary_encode", "79", "82", "81"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, expected_err(rotary_case));
    EXPECT_EQ(run.out, joined(expected_lines(rotary_case, kPolls)));
    EXPECT_EQ(run.sleeps(), std::vector<int64_t>(kPolls, 10000000));
}

INSTANTIATE_TEST_SUITE_P(Cases, RotaryPolls, testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
INSTANTIATE_TEST_SUITE_P(LongCases, RotaryWholeCall, testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- State kept from one call to the next ---------------------------------------------------

// A whole call and one poll of the next: a long test.

TEST(LongRotaryState, StepHalfSeenInOneCallIsFinishedByTheNext) {
    // The first call arms and then holds (clock 1, data 0): the right step waits at its
    // second stage through all 31000 polls. The second call's first poll reads both low.
    std::vector<Poll> polls(kPolls, Poll{1, 0});
    polls[0] = Poll{1, 1};
    polls.push_back(Poll{0, 0});
    std::vector<int> clk, dt;
    for (const Poll& poll : polls) {
        clk.push_back(poll.clk);
        dt.push_back(poll.dt);
    }
    std::string scenario = sequence_line(kClockLine, clk) + sequence_line(kDataLine, dt) +
                           sequence_line(kSwitchLine, {1});
    RotaryCase first{"first", std::vector<Poll>(polls.begin(), polls.end() - 1), {}};
    std::vector<std::string> expected = expected_lines(first, kPolls);
    expected.emplace_back("sw is 1, clk is 0, and dt is 0");
    expected.push_back(kRight);
    expected.emplace_back("sw is 1, clk is 0, and dt is 0");
    RunResult run =
        run_rotary_lines(scenario, std::string(kOneCall) + " , " + kOneCall, expected.size());
    EXPECT_EQ(run.out, joined(expected));
    // The first call returned after its 31000th poll before the second began.
    EXPECT_NE(run.err.find("modcall: kavrel_sensor_rotary_encode = 0\n"), std::string::npos)
        << run.err;
}

// ---- The knob model, turned by a script, by gpio_demo -s rotary -------------------------------

struct ScriptedTurn {
    int64_t at_us;
    char direction;
    int detents;
    int64_t detent_us;
};

// Polls come 10 ms apart: detents of 80 ms and more are seen phase by phase; one of 8 ms
// shows at most one of its phases to a poll.
const ScriptedTurn kKnobScript[] = {
    {3200000, 'R', 2, 80000},  {3500000, 'L', 2, 80000},  {3800000, 'R', 1, 8000},  // too fast
    {3900000, 'L', 1, 120000}, {4100000, 'R', 1, 100000},
};

std::string knob_scenario() {
    std::string text = "[[device]]\ntype = \"rotary-encoder\"\nturns = [\n";
    for (const ScriptedTurn& turn : kKnobScript) {
        text += "  { at_us = " + std::to_string(turn.at_us) + ", direction = \"" +
                (turn.direction == 'R' ? "right" : "left") +
                "\", detents = " + std::to_string(turn.detents) +
                ", detent_us = " + std::to_string(turn.detent_us) + " },\n";
    }
    return text + "]\npresses = [ { at_us = 3600000, hold_us = 100000 } ]\n";
}

TEST(RotaryKnob, SlowTurnsAreReportedInOrderAndTooFastAMissed) {
    RunOptions options;
    options.scenario = knob_scenario();
    options.timeout_s = 600;
    // 3 s of announcement, then 140 polls: to 4.4 s of board time.
    RunResult run = run_on_board(
        {"sh", "-c", "stdbuf -oL \"$1\" -s rotary | head -n 150", "knob", gpio_demo_path()},
        options);
    std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), 150u);
    EXPECT_EQ(lines[0], "optarg is rotary, kavrel_case: rotary ");
    EXPECT_EQ(lines[1], "test the device begins in 3 seconds.");

    // The board time of each poll: its read of the data line.
    std::vector<int64_t> poll_times;
    for (const auto& entry : run.ops("read", "/sys/class/gpio/gpio82/value")) {
        poll_times.push_back(entry.value("t_ns", int64_t{0}));
    }
    std::vector<std::pair<char, int64_t>> reported;  // direction, board time of the poll
    int polls = 0;
    int pressed_polls = 0;
    for (size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].rfind("sw is ", 0) == 0) {
            ++polls;
            pressed_polls += lines[i].rfind("sw is 0,", 0) == 0 ? 1 : 0;
        } else {
            ASSERT_TRUE(lines[i] == kRight || lines[i] == kLeft) << lines[i];
            ASSERT_GT(polls, 0);
            ASSERT_LE(static_cast<size_t>(polls), poll_times.size());
            reported.emplace_back(lines[i] == kRight ? 'R' : 'L', poll_times[polls - 1]);
        }
    }
    ASSERT_GE(poll_times.size(), static_cast<size_t>(polls));
    ASSERT_GT(poll_times[polls - 1], 4300000000) << "the run ended before the last turn";

    // Every detent of the slow turns, in order, each reported while its turn goes on.
    std::vector<std::pair<char, const ScriptedTurn*>> expected;
    for (const ScriptedTurn& turn : kKnobScript) {
        if (turn.detent_us >= 80000) {
            for (int d = 0; d < turn.detents; ++d) {
                expected.emplace_back(turn.direction, &turn);
            }
        }
    }
    ASSERT_EQ(reported.size(), expected.size());
    for (size_t i = 0; i < reported.size(); ++i) {
        const ScriptedTurn& turn = *expected[i].second;
        EXPECT_EQ(reported[i].first, expected[i].first) << "report " << i;
        EXPECT_GE(reported[i].second, turn.at_us * 1000) << "report " << i;
        EXPECT_LE(reported[i].second, (turn.at_us + turn.detents * turn.detent_us) * 1000)
            << "report " << i;
    }
    // The switch is low for the 100 ms of the press: ten polls.
    EXPECT_EQ(pressed_polls, 10);
}

// ---- The knob model itself ---------------------------------------------------------------------

struct Edge {
    int64_t t_ns;
    int line;
    int level;
    bool operator==(const Edge&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Edge& edge) {
    return out << "gpio" << edge.line << "=" << edge.level << "@" << edge.t_ns;
}

// Every level change of a value change dump after time 0, in order.
std::vector<Edge> vcd_edges(const std::string& vcd) {
    std::map<std::string, int> lines;
    std::vector<Edge> edges;
    std::istringstream text(vcd);
    std::string line;
    int64_t now = 0;
    const int64_t unit_ns = testing_board::vcd_unit_ns(vcd);
    bool in_dump = false;
    while (std::getline(text, line)) {
        std::istringstream words(line);
        std::string first, size, width, id, name;
        words >> first;
        if (first == "$var" && (words >> size >> width >> id >> name)) {
            lines[id] = std::stoi(name.substr(4));
        } else if (first == "$end" || first == "$dumpvars") {
            in_dump = first == "$dumpvars";
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoll(line.substr(1)) * unit_ns;
        } else if (!in_dump && now > 0 && line.size() > 1 && (line[0] == '0' || line[0] == '1')) {
            edges.push_back({now, lines.at(line.substr(1)), line[0] - '0'});
        }
    }
    return edges;
}

// A right detent of 40 ms from 100 ms and a left one from 200 ms, a press from 300 ms to
// 350 ms: the edges the table of phases gives.
const char* kOneOfEach =
    "[[device]]\n"
    "type = \"rotary-encoder\"\n"
    "turns = [ { at_us = 100000, direction = \"right\", detent_us = 40000 },\n"
    "          { at_us = 200000, direction = \"left\", detent_us = 40000 } ]\n"
    "presses = [ { at_us = 300000, hold_us = 50000 } ]\n";

const std::vector<Edge> kOneOfEachEdges = {
    {100000000, kDataLine, 0},   {110000000, kClockLine, 0}, {120000000, kDataLine, 1},
    {130000000, kClockLine, 1},  {200000000, kClockLine, 0}, {210000000, kDataLine, 0},
    {220000000, kClockLine, 1},  {230000000, kDataLine, 1},  {300000000, kSwitchLine, 0},
    {350000000, kSwitchLine, 1},
};

int level_from_edges(const std::vector<Edge>& edges, int line, int64_t t_ns) {
    int level = 1;
    for (const Edge& edge : edges) {
        if (edge.line == line && edge.t_ns <= t_ns) {
            level = edge.level;
        }
    }
    return level;
}

TEST(RotaryKnobModel, PhasesAndPressInTheWaveformsAndInEveryRead) {
    RunOptions options;
    options.scenario = kOneOfEach;
    options.want_vcd = true;
    RunResult run = run_on_board(
        {"sh", "-c",
         "cd /sys/class/gpio; echo 79 > export; echo 81 > export; echo 82 > export; "
         "i=0; while [ $i -lt 100 ]; do cat gpio81/value gpio82/value gpio79/value >/dev/null; "
         "sleep 0.004; i=$((i + 1)); done"},
        options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(vcd_edges(run.vcd), kOneOfEachEdges);
    size_t reads = 0;
    for (const auto& entry : run.ops("read")) {
        if (entry.contains("level")) {
            const int line = entry.value("line", -1);
            const int64_t t = entry.value("t_ns", int64_t{0});
            EXPECT_EQ(entry.value("level", -1), level_from_edges(kOneOfEachEdges, line, t))
                << "gpio" << line << " at " << t;
            ++reads;
        }
    }
    EXPECT_EQ(reads, 300u);
}

TEST(RotaryKnobModel, ControlTurnsQueueBehindEachOtherAndPressesTakeEffectAtOnce) {
    const std::string socket = scratch_dir() + "/knob-" + std::to_string(getpid()) + ".sock";
    RunOptions options;
    options.scenario = "[[device]]\ntype = \"rotary-encoder\"\n";
    options.want_vcd = true;
    options.control = socket;
    const std::string script =
        "shift; sleep 0.1; "
        "\"$@\" line 81 turn left 2 40000 && \"$@\" line 82 turn right 1 && "
        "sleep 0.3 && \"$@\" line 79 press && sleep 0.05 && \"$@\" line 79 release && "
        "sleep 0.05; \"$@\" line 79 turn up 1; echo \"status $?\"";
    RunResult run = run_on_board(
        {"sh", "-c", script, "control", socket, simboard_path(), "control", socket}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("ok\nok\nok\nok\nerror: a rotary encoder takes"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("status 1\n"), std::string::npos) << run.out;

    auto events = run.ops("event");
    ASSERT_EQ(events.size(), 5u);
    const int64_t turned = events[0].value("t_ns", int64_t{0});
    const int64_t pressed = events[2].value("t_ns", int64_t{0});
    const int64_t released = events[3].value("t_ns", int64_t{0});
    EXPECT_TRUE(events[4].contains("error"));
    // Two left detents of 40 ms from the first command, then the right detent of the
    // default 80 ms as soon as they end.
    std::vector<Edge> expected;
    for (int d = 0; d < 2; ++d) {
        const int64_t start = turned + d * 40000000;
        expected.insert(expected.end(), {{start, kClockLine, 0},
                                         {start + 10000000, kDataLine, 0},
                                         {start + 20000000, kClockLine, 1},
                                         {start + 30000000, kDataLine, 1}});
    }
    const int64_t right = turned + 80000000;
    expected.insert(expected.end(), {{right, kDataLine, 0},
                                     {right + 20000000, kClockLine, 0},
                                     {right + 40000000, kDataLine, 1},
                                     {right + 60000000, kClockLine, 1},
                                     {pressed, kSwitchLine, 0},
                                     {released, kSwitchLine, 1}});
    EXPECT_EQ(vcd_edges(run.vcd), expected);
}

// ---- Scenario mistakes -------------------------------------------------------------------------

struct BadKnob {
    const char* name;
    const char* device_keys;
    const char* problem;
};

const BadKnob kBadKnobs[] = {
    {"overlapping_turns",
     "turns = [ { at_us = 0, detents = 2, detent_us = 40000 },\n"
     "          { at_us = 50000 } ]",
     ":4: a turn must begin after the one before it has ended"},
    {"overlapping_presses",
     "presses = [ { at_us = 0, hold_us = 10 },\n"
     "            { at_us = 5, hold_us = 10 } ]",
     ":4: a press must begin after the one before it ends"},
    {"same_line_twice", "clk = 82", "'clk', 'dt' and 'sw' must be three different lines"},
    {"direction_up", "turns = [ { at_us = 0, direction = \"up\" } ]",
     ":3: 'direction' must be \"right\" or \"left\""},
    {"no_detents", "turns = [ { at_us = 0, detents = 0 } ]", "'detents' must be between 1"},
    {"detent_too_short", "detent_us = 3", "'detent_us' must be between 4"},
    {"press_without_hold", "presses = [ { at_us = 0 } ]", "'hold_us' is missing"},
    {"unknown_key", "speed = 3", "speed"},
};

void PrintTo(const BadKnob& bad, std::ostream* out) {
    *out << bad.name;
}

class RotaryKnobScenario : public testing::TestWithParam<BadKnob> {};

TEST_P(RotaryKnobScenario, CheckNamesTheProblem) {
    const BadKnob& bad = GetParam();
    const std::string path = scratch_dir() + "/" + bad.name + ".toml";
    std::ofstream(path) << "[[device]]\ntype = \"rotary-encoder\"\n" << bad.device_keys << "\n";
    const testing_board::RunResult check = testing_board::check_on_board(path);
    const std::string answer = check.out + check.err;
    EXPECT_NE(check.status, 0) << answer;
    EXPECT_NE(answer.find(bad.problem), std::string::npos) << answer;
}

INSTANTIATE_TEST_SUITE_P(Mistakes, RotaryKnobScenario, testing::ValuesIn(kBadKnobs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
