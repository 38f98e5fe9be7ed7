// SPDX-License-Identifier: MIT
// The board's sysfs GPIO behaviour, driven by plain shell commands and system calls.
#include <gtest/gtest.h>

#include "board_run.h"

using testing_board::run_on_board;
using testing_board::RunOptions;

namespace {

RunOptions real_clock(const std::string& scenario = "") {
    RunOptions options;
    options.clock = "real";
    options.scenario = scenario;
    return options;
}

TEST(BoardSysfs, ExportDirectionValueRoundTrip) {
    auto run = run_on_board({"sh", "-c",
                             "echo 79 > /sys/class/gpio/export;"
                             "echo out > /sys/class/gpio/gpio79/direction;"
                             "echo 1 > /sys/class/gpio/gpio79/value;"
                             "cat /sys/class/gpio/gpio79/value"},
                            real_clock());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1\n");
    EXPECT_EQ(run.writes("/sys/class/gpio/export"), std::vector<std::string>{"79\n"});
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio79/direction"), std::vector<std::string>{"out\n"});
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio79/value"), std::vector<std::string>{"1\n"});
    auto reads = run.ops("read", "/sys/class/gpio/gpio79/value");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0]["level"], 1);
}

}  // namespace
