// SPDX-License-Identifier: MIT
// The three delays, seen at the virtual clock: which of them sleep, with which request, and
// how many times a busy-wait reads the clock. Each clock read costs one step of board time.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board_run.h"

using testing_board::call_on_board;
using testing_board::RunResult;

namespace {

constexpr int64_t kReadStepNs = 1000;  // the board's default clock read step

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

struct Sleep {
    std::string fn;
    int64_t ns;
    bool operator==(const Sleep&) const = default;
};

void PrintTo(const Sleep& sleep, std::ostream* out) {
    *out << sleep.fn << " " << sleep.ns;
}

// The run's totals entry, which the board writes last.
const nlohmann::json& totals(const RunResult& run) {
    static const nlohmann::json none;
    return run.log.empty() || run.log.back().value("op", "") != "clock" ? none : run.log.back();
}

std::vector<Sleep> sleeps_of(const RunResult& run) {
    std::vector<Sleep> found;
    for (const auto& entry : run.ops("sleep")) {
        found.push_back({entry.value("fn", ""), entry.value("ns", int64_t{0})});
    }
    return found;
}

struct DelayCase {
    const char* name;
    std::vector<std::string> call;
    std::vector<Sleep> sleeps;
    int64_t clock_reads;
};

void PrintTo(const DelayCase& c, std::ostream* out) {
    *out << c.name;
}

class DelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTest, SleepsAndClockReads) {
    const DelayCase& c = GetParam();
    RunResult run = call_on_board(c.call);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(totals(run).is_null()) << "no totals entry in the log";
    EXPECT_EQ(sleeps_of(run), c.sleeps);
    EXPECT_EQ(totals(run)["reads"], c.clock_reads);
    // Nothing but these sleeps and reads moved board time.
    int64_t slept = 0;
    for (const Sleep& sleep : c.sleeps) {
        slept += sleep.ns;
    }
    EXPECT_EQ(totals(run)["t_ns"], slept + c.clock_reads * kReadStepNs);
}

const Sleep kOneAndAHalfSeconds{"nanosleep", 1500000000};

INSTANTIATE_TEST_SUITE_P(
    Delays, DelayTest,
    ::testing::Values(
        DelayCase{"NothingCalled", {}, {}, 0},
        DelayCase{"MicrosecondsZeroNeitherReadsNorSleeps", {"delayMicroseconds", "0"}, {}, 0},
        DelayCase{"MillisecondsZeroStillSleepsOnce", {"delay", "0"}, {{"nanosleep", 0}}, 0},
        // A busy-wait of N microseconds: the first reading, then one per microsecond.
        DelayCase{"MicrosecondsOneBusyWaits", {"delayMicroseconds", "1"}, {}, 2},
        DelayCase{"Microseconds99BusyWaits", {"delayMicroseconds", "99"}, {}, 100},
        DelayCase{
            "Microseconds100SleepsOnce", {"delayMicroseconds", "100"}, {{"nanosleep", 100000}}, 0},
        DelayCase{"Microseconds1500000SleepsOneAndAHalfSeconds",
                  {"delayMicroseconds", "1500000"},
                  {kOneAndAHalfSeconds},
                  0},
        DelayCase{"Milliseconds1500SleepsOneAndAHalfSeconds",
                  {"delay", "1500"},
                  {kOneAndAHalfSeconds},
                  0},
        DelayCase{"MicrosecondsLargestSleepsOnce",
                  {"delayMicroseconds", "4294967295"},
                  {{"nanosleep", 4294967295000}},
                  0},
        DelayCase{"MillisecondsLargestSleepsOnce",
                  {"delay", "4294967295"},
                  {{"nanosleep", 4294967295000000}},
                  0},
        DelayCase{"HardZeroReadsTheClockOnce", {"delayMicrosecondsHard", "0"}, {}, 1},
        DelayCase{"HardBusyWaitsPastASecond", {"delayMicrosecondsHard", "1500000"}, {}, 1500001}),
    case_name<DelayCase>);

// A busy-wait started at a chosen microsecond of the clock it reads.
struct BoundaryCase {
    const char* name;
    int start_micros;
    unsigned wait_micros;
    int64_t clock_reads;  // of the wait alone
};

void PrintTo(const BoundaryCase& c, std::ostream* out) {
    *out << c.name;
}

class BusyWaitBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BusyWaitBoundaryTest, EndsAtTheFirstReadingAtOrAfterTheEnd) {
    const BoundaryCase& c = GetParam();
    // The positioning reads the clock twice and sleeps once.
    RunResult run = call_on_board({"monotonic_to_micros", std::to_string(c.start_micros), ",",
                                   "delayMicrosecondsHard", std::to_string(c.wait_micros)});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(totals(run).is_null()) << "no totals entry in the log";
    EXPECT_EQ(run.ops("sleep").size(), 1U);
    EXPECT_EQ(totals(run)["reads"], 2 + c.clock_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Carry, BusyWaitBoundaryTest,
    ::testing::Values(
        // From S.999990 a wait of 20 ends at the first reading at or after S+1.000010.
        BoundaryCase{"AcrossTheSecond", 999990, 20, 21},
        BoundaryCase{"EndingJustBeforeTheSecond", 999990, 9, 10},
        BoundaryCase{"EndingOnTheSecond", 999990, 10, 11},
        BoundaryCase{"WithinASecond", 500000, 20, 21},
        BoundaryCase{"MoreThanASecondWithACarry", 999999, 1000001, 1000002}),
    case_name<BoundaryCase>);

}  // namespace
