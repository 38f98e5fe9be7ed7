// SPDX-License-Identifier: MIT
// Another build of gpio_demo (GPIO_DEMO_BIN, e.g. the aarch64 one under qemu-user) does on the
// board exactly what this tree's native build does: the same sysfs operations in the same
// order with the same bytes and levels, the same sleeps, output and exit status. Skipped when
// no other build is given (tools/test-aarch64 gives one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"

using testing_board::native_gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string scenario;
    int status;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Log entries without what differs between any two runs: board time and process ids.
std::vector<nlohmann::json> comparable(const std::vector<nlohmann::json>& log) {
    std::vector<nlohmann::json> entries;
    for (nlohmann::json entry : log) {
        entry.erase("t_ns");
        entry.erase("pid");
        entries.push_back(entry);
    }
    return entries;
}

// The program's own path shows in the usage text and in getopt's complaints.
std::string without_program(std::string text, const std::string& program) {
    for (size_t at = text.find(program); at != std::string::npos; at = text.find(program, at)) {
        text.replace(at, program.size(), "gpio_demo");
    }
    return text;
}

RunResult run_build(const std::string& program, const Case& c) {
    std::vector<std::string> command = {program};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    RunOptions options;
    options.scenario = c.scenario;
    RunResult run = run_on_board(command, options);
    run.out = without_program(run.out, program);
    run.err = without_program(run.err, program);
    return run;
}

class OtherBuild : public testing::TestWithParam<Case> {};

TEST_P(OtherBuild, DoesOnTheBoardWhatTheNativeBuildDoes) {
    if (!testing_board::testing_other_build()) {
        GTEST_SKIP() << "no other build of gpio_demo given in GPIO_DEMO_BIN";
    }
    const Case& c = GetParam();
    RunResult native = run_build(native_gpio_demo_path(), c);
    RunResult other = run_build(testing_board::gpio_demo_path(), c);

    ASSERT_EQ(native.status, c.status) << native.err;
    EXPECT_EQ(other.status, native.status) << other.err;
    EXPECT_EQ(other.out, native.out);
    EXPECT_EQ(other.err, native.err);
    EXPECT_EQ(other.sleeps(), native.sleeps());
    ASSERT_EQ(other.log.size(), native.log.size());
    std::vector<nlohmann::json> expected = comparable(native.log);
    std::vector<nlohmann::json> seen = comparable(other.log);
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(seen[i], expected[i]) << "log entry " << i;
    }
}

// Outputs driven with shells and second sleeps, an input polled against board time, a pattern
// of many short sleeps, and the two usage errors (getopt's own complaint among them).
const Case kCases[] = {
    {"relay", {"-s", "relay"}, "", 0},
    {"pushbotton_pressed_from_5_to_7_s",
     {"-s", "pushbotton"},
     "[[line]]\nnumber = 79\nmodel = \"waveform\"\ninitial = 1\n"
     "changes = [ { at_us = 5000000, level = 0 }, { at_us = 7000000, level = 1 } ]\n",
     0},
    {"sevencolor", {"-s", "sevencolor"}, "", 0},
    {"unknown_device", {"-s", "Flame"}, "", 2},
    {"unknown_option", {"-x"}, "", 2},
};

INSTANTIATE_TEST_SUITE_P(Devices, OtherBuild, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& test_case) {
                             return test_case.param.name;
                         });

}  // namespace
