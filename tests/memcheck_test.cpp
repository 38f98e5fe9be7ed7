// SPDX-License-Identifier: MIT
// gpio_demo under valgrind's memcheck on the simulated board: one routine of each kind
// runs to its end with no memory error and no leak.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"

using testing_board::count_lines;
using testing_board::gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;

namespace {

constexpr int kValgrindFound = 99;

struct RoutineCase {
    const char* device;
    const char* last_kind_of_line;  // a line the routine prints on every cycle
    size_t cycles;
};

void PrintTo(const RoutineCase& routine, std::ostream* out) {
    *out << routine.device;
}

class Memcheck : public ::testing::TestWithParam<RoutineCase> {};

TEST_P(Memcheck, RoutineRunsToItsEndWithoutErrorsOrLeaks) {
    const RoutineCase& routine = GetParam();
    RunOptions options;
    options.timeout_s = 600;
    auto run =
        run_on_board({VALGRIND_BIN, "-q", "--error-exitcode=" + std::to_string(kValgrindFound),
                      "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                      gpio_demo_path(), "-s", routine.device},
                     options);
    EXPECT_EQ(run.status, 0) << run.err;
    // With -q valgrind writes nothing but its findings.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(count_lines(run.out, routine.last_kind_of_line), routine.cycles);
}

INSTANTIATE_TEST_SUITE_P(Routines, Memcheck,
                         ::testing::Values(RoutineCase{"pushbotton", "button is pushed.", 930},
                                           RoutineCase{"relay", "the device relay is active.", 10},
                                           RoutineCase{"rotary", "sw is 0, clk is 0, and dt is 0",
                                                       31000}),
                         [](const ::testing::TestParamInfo<RoutineCase>& param_info) {
                             return std::string(param_info.param.device);
                         });

}  // namespace
