// SPDX-License-Identifier: MIT
// gpio_demo end to end on the simulated board: `gpio_demo -s flame` with a scripted flame
// sensor, and `gpio_demo -s pushbotton` with a scripted button, each whole transcript
// compared byte for byte. The flame run takes minutes of real time: it is a long run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"

using testing_board::gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;

namespace {

constexpr int kCycles = 31000;

// No flame (1) for the first reads, then a flame (0) to the end of the run. An odd count
// puts the change between the two reads of one cycle.
constexpr int kReadsWithoutFlame = 2 * 1500 + 1;

std::string flame_script() {
    std::string values;
    for (int i = 0; i < kReadsWithoutFlame; ++i) {
        values += "1, ";
    }
    return "[[line]]\nnumber = 79\nmodel = \"sequence\"\nafter = \"hold\"\nvalues = [" + values +
           "0]\n";
}

// The level the script gives the n-th read of line 79.
int scripted_level(int read) {
    return read < kReadsWithoutFlame ? 1 : 0;
}

// Whole, but reported by where it first differs rather than as megabytes.
void expect_transcript(const std::string& out, const std::string& expected) {
    if (out != expected) {
        size_t at = 0;
        while (at < out.size() && at < expected.size() && out[at] == expected[at]) {
            ++at;
        }
        ADD_FAILURE() << "transcript differs at byte " << at << " of " << out.size() << ": '"
                      << out.substr(at, 80) << "' instead of '" << expected.substr(at, 80) << "'";
    }
}

TEST(LongRun, FlamePrintsTheTypicalTranscript) {
    RunOptions options;
    options.scenario = flame_script();
    options.timeout_s = 600;
    auto run = run_on_board({gpio_demo_path(), "-s", "flame"}, options);

    std::string expected =
        "optarg is flame, kavrel_case: flame \n"
        "test the device begins in 3 seconds.\n";
    int indicator_writes = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (scripted_level(2 * cycle) == 1) {
            expected += "the device flame is negative.\n";
            ++indicator_writes;
        }
        if (scripted_level(2 * cycle + 1) == 0) {
            expected += "the device flame is positive.\nthe device active now.\n";
            ++indicator_writes;
        }
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_transcript(run.out, expected);

    // The set-up the transcript stands on: line 79 exported as an input, 82 as the indicator.
    EXPECT_EQ(run.writes("/sys/class/gpio/export"), (std::vector<std::string>{"79\n", "82\n"}));
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio79/direction"), std::vector<std::string>{"in"});
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio82/direction"), std::vector<std::string>{"out"});
    auto indicator = run.writes("/sys/class/gpio/gpio82/value");
    EXPECT_EQ(indicator.size(), static_cast<size_t>(indicator_writes));
    ASSERT_FALSE(indicator.empty());
    EXPECT_EQ(indicator.back(), "1\n");
    ASSERT_FALSE(run.sleeps().empty());
    EXPECT_EQ(run.sleeps().front(), int64_t{3000000000});
}

// The push button released (1), pressed for the reads from 100 to 199, then released.
TEST(PushButtonRun, PrintsOneLineOrPairPerPoll) {
    constexpr int kPolls = 930;
    std::string values;
    for (int read = 0; read < 200; ++read) {
        values += read < 100 ? "1, " : "0, ";
    }
    RunOptions options;
    options.scenario = "[[line]]\nnumber = 79\nmodel = \"sequence\"\nvalues = [" + values + "1]\n";
    auto run = run_on_board({gpio_demo_path(), "-s", "pushbotton"}, options);

    std::string expected =
        "optarg is pushbotton, kavrel_case: pushbotton \n"
        "test the device begins in 3 seconds.\n";
    for (int poll = 0; poll < kPolls; ++poll) {
        expected += poll >= 100 && poll < 200 ? "button is pushed.\ndeveloper can add codes here.\n"
                                              : "button is not pushed.\n";
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_transcript(run.out, expected);
    std::vector<int64_t> pauses(kPolls + 1, 10000000);
    pauses[0] = 3000000000;
    EXPECT_EQ(run.sleeps(), pauses);
}

}  // namespace
