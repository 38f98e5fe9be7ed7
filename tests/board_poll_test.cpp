// SPDX-License-Identifier: MIT
// poll, select and epoll on the board's sysfs files, as on kernfs: a file reports
// POLLPRI|POLLERR until a read of the descriptor makes its text anew, and an edge armed in
// `edge` marks a line's value file again when the line changes that way.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board_run.h"

using testing_board::probe_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

const std::string kValue = "/sys/class/gpio/gpio79/value";

// Line 79, exported, rises at 300 ms, falls at 400 ms and rises again at 500 ms.
RunOptions waveform(const std::string& line_keys = "", const std::string& clock = "real") {
    RunOptions options;
    options.clock = clock;
    options.scenario =
        "[[line]]\nnumber = 79\nexported = true\n" + line_keys +
        "model = \"waveform\"\ninitial = 0\nchanges = [ { at_us = 300000, level = 1 },"
        " { at_us = 400000, level = 0 }, { at_us = 500000, level = 1 } ]\n";
    return options;
}

// Steps that arm `edge` and open the value file, then read it once, as clients do.
std::string armed(const std::string& edge) {
    return "open /sys/class/gpio/gpio79/edge w , write " + edge + " , close , open " + kValue +
           " r , read 2 , ";
}

// The edges the board logged, as "TIME_MS rising" or "TIME_MS falling".
std::vector<std::string> edges(const RunResult& run) {
    std::vector<std::string> found;
    for (const auto& entry : run.ops("edge")) {
        EXPECT_EQ(entry["line"], 79);
        found.push_back(std::to_string(entry["t_ns"].get<int64_t>() / 1000000) + " " +
                        entry["edge"].get<std::string>());
    }
    return found;
}

std::vector<std::string> tail(const RunResult& run, size_t from) {
    std::vector<std::string> lines = run.lines();
    return from < lines.size()
               ? std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end())
               : std::vector<std::string>{};
}

TEST(BoardPoll, AFileReportsAChangeUntilItsFirstRead) {
    auto run =
        probe_on_board("open " + kValue +
                           " r , poll 0 , poll 0 , read 2 , poll 0 ,"
                           " open /sys/class/gpio/gpiochip0/ngpio r , poll 0 , read 8 , poll 0",
                       waveform());
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "poll 1 PRI|ERR", "poll 1 PRI|ERR",
                                        "read 2 '0\\n'", "poll 0", "open ok", "poll 1 PRI|ERR",
                                        "read 4 '128\\n'", "poll 0"}));
}

struct EdgeCase {
    const char* name;
    const char* edge;
    const char* line_keys;
    std::vector<std::string> logged;
    std::vector<std::string> seen;  // what the client reads after each wake-up
};

class ArmedEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(ArmedEdge, WakesThePollerAtEachEdgeItAsksFor) {
    const EdgeCase& c = GetParam();
    // One wait more than there are edges: the last runs out, since no edge is left.
    std::string steps = armed(c.edge);
    for (size_t i = 0; i <= c.seen.size(); ++i) {
        steps += "poll 800 , lseek 0 , read 2 , ";
    }
    auto run = probe_on_board(steps + "close", waveform(c.line_keys));
    EXPECT_EQ(edges(run), c.logged);
    std::vector<std::string> seen;
    std::vector<std::string> lines = tail(run, 5);
    for (size_t i = 0; i + 2 < lines.size(); i += 3) {
        if (lines[i] == "poll 1 PRI|ERR") {
            seen.push_back(lines[i + 2]);
        } else {
            EXPECT_EQ(lines[i], "poll 0");
        }
    }
    EXPECT_EQ(seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArmedEdge,
    testing::Values(
        EdgeCase{"both",
                 "both",
                 "",
                 {"300 rising", "400 falling", "500 rising"},
                 {"read 2 '1\\n'", "read 2 '0\\n'", "read 2 '1\\n'"}},
        EdgeCase{"rising",
                 "rising",
                 "",
                 {"300 rising", "500 rising"},
                 {"read 2 '1\\n'", "read 2 '1\\n'"}},
        EdgeCase{"falling", "falling", "", {"400 falling"}, {"read 2 '0\\n'"}},
        // The logical level decides: with active_low the physical fall at 400 ms is a rise.
        EdgeCase{"rising_active_low",
                 "rising",
                 "active_low = true\n",
                 {"400 rising"},
                 {"read 2 '1\\n'"}},
        EdgeCase{"none", "none", "", {}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// As seq_file reads: a read that goes on where the last one ended serves the text made then
// and leaves the mark; a read anywhere else makes the text anew and takes it.
TEST(BoardPoll, AMarkStaysUntilAReadMakesTheTextAnew) {
    auto run = probe_on_board(
        "open /sys/class/gpio/gpio79/edge w , write rising , close , open " + kValue +
            " r , read 1 , poll 1500 , read 1 , poll 0 , read 1 , poll 0 , pread 1 1 , poll 0",
        waveform());
    EXPECT_EQ(tail(run, 4), (std::vector<std::string>{
                                "read 1 '0'", "poll 1 PRI|ERR", "read 1 '\\n'", "poll 1 PRI|ERR",
                                "read 0 ''", "poll 1 PRI|ERR", "pread 1 '\\n'", "poll 0"}));
}

TEST(BoardPoll, SelectAndEpollSeeTheEdgeAsAnExceptionalCondition) {
    auto run = probe_on_board(
        armed("both") + "select 1500 , lseek 0 , read 2 , epoll 1500 , lseek 0 , read 2",
        waveform());
    EXPECT_EQ(tail(run, 5),
              (std::vector<std::string>{"select 1 except", "lseek 0", "read 2 '1\\n'",
                                        "epoll 1 PRI|ERR", "lseek 0", "read 2 '0\\n'"}));
}

TEST(BoardPoll, ADescriptorOfAnUnexportedLineReportsAtOnce) {
    auto run = probe_on_board(
        armed("both") + "open /sys/class/gpio/unexport w , write 79 , poll 1500", waveform());
    EXPECT_EQ(tail(run, 5), (std::vector<std::string>{"open ok", "write 2", "poll 1 PRI|ERR"}));
    EXPECT_TRUE(edges(run).empty());
}

struct LoneWaitCase {
    const char* wait;
    const char* woken;  // what the probe prints when the wait ends on the edge
};

void PrintTo(const LoneWaitCase& wait_case, std::ostream* out) {
    *out << wait_case.wait;
}

class LoneWaitUnderTheVirtualClock : public testing::TestWithParam<LoneWaitCase> {};

// Nothing but the waiter runs: its wait takes board time on to each edge it asks for, as a
// sleep would, and to the end of its timeout when none is left.
TEST_P(LoneWaitUnderTheVirtualClock, TakesBoardTimeToTheEdgeOrToTheTimeout) {
    const std::string wait = GetParam().wait;
    const std::string woken = GetParam().woken;
    auto run = probe_on_board(armed("rising") + wait + " 5000 , lseek 0 , read 2 , " + wait +
                                  " 5000 , lseek 0 , read 2 , " + wait + " 1000 , lseek 0 , read 2",
                              waveform("", "virtual"));
    EXPECT_EQ(tail(run, 5),
              (std::vector<std::string>{woken, "lseek 0", "read 2 '1\\n'", woken, "lseek 0",
                                        "read 2 '1\\n'", wait + " 0", "lseek 0", "read 2 '1\\n'"}));
    EXPECT_EQ(edges(run), (std::vector<std::string>{"300 rising", "500 rising"}));
    std::vector<int64_t> read_ms;
    for (const auto& entry : run.ops("read", kValue)) {
        read_ms.push_back(entry["t_ns"].get<int64_t>() / 1000000);
    }
    EXPECT_EQ(read_ms, (std::vector<int64_t>{0, 300, 500, 1500}));
}

INSTANTIATE_TEST_SUITE_P(Waits, LoneWaitUnderTheVirtualClock,
                         testing::Values(LoneWaitCase{"poll", "poll 1 PRI|ERR"},
                                         LoneWaitCase{"ppoll", "ppoll 1 PRI|ERR"},
                                         LoneWaitCase{"select", "select 1 except"},
                                         LoneWaitCase{"pselect", "pselect 1 except"},
                                         LoneWaitCase{"epoll", "epoll 1 PRI|ERR"},
                                         LoneWaitCase{"epoll_pwait", "epoll_pwait 1 PRI|ERR"}),
                         [](const auto& param_info) { return std::string(param_info.param.wait); });

}  // namespace
