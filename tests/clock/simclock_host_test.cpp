// SPDX-License-Identifier: MIT
// The board's side of the clock: the shared file as two processes' views of it see it.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/simclock_host.h"
#include "command_runner.h"

namespace clock_test {
namespace {

// Exercises the clock file through real files in a temporary folder made for each test, then the
// real clock and the function that builds a child's environment. The file tests create a clock,
// reach it through a second view or a second creation, and compare what each object reports; both
// views work on the same bytes, so an advance through one shows in the other. Refused files and
// environments are table-driven: a struct holds input and expected result, and one test body runs
// per entry. The real readings taken here serve as bounds for the bases a new clock stores.
std::int64_t real_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    // The 64-bit factor makes the product 64-bit whatever the width of tv_sec; 2 s and 5 ns give
    // 2'000'000'005.
    return now.tv_sec * std::int64_t{1'000'000'000} + now.tv_nsec;
}

TEST(VirtualClockFile, AnAttachedViewSharesTimeAndSettingsWithTheCreator) {
    const TemporaryDirectory folder;
    std::error_code error;
    const auto creator = simclock::VirtualClock::create(folder.file("clock"), 250, error);
    ASSERT_NE(creator, nullptr) << error.message();
    const auto attached = simclock::VirtualClock::attach(folder.file("clock"), error);
    ASSERT_NE(attached, nullptr) << error.message();

    // Only create() was given 250, so the attached view can have it only from the file.
    EXPECT_EQ(attached->read_step_ns(), 250U);
    EXPECT_EQ(attached->realtime_base_ns(), creator->realtime_base_ns());
    EXPECT_EQ(attached->monotonic_base_ns(), creator->monotonic_base_ns());
    EXPECT_EQ(attached->now_ns(), 0U);
    // Asked after now_ns(), so this also shows that the host's own look at the time is not counted
    // as a clock read.
    EXPECT_EQ(attached->clock_reads(), 0U);

    // One advance through each view: 700 + 50 must read 750 from both sides, so neither may keep a
    // private copy of the time.
    creator->advance(700);
    attached->advance(50);
    EXPECT_EQ(creator->now_ns(), 750U);
    EXPECT_EQ(attached->now_ns(), 750U);
}

TEST(VirtualClockFile, TakesItsBasesFromTheRealClocksWhenCreated) {
    const TemporaryDirectory folder;
    // The real clocks are read on both sides of create(), so each base must lie between its two
    // readings, with no tolerance to choose.
    const std::int64_t realtime_before = real_ns(CLOCK_REALTIME);
    const std::int64_t monotonic_before = real_ns(CLOCK_MONOTONIC);
    std::error_code error;
    const auto clock = simclock::VirtualClock::create(folder.file("clock"), 1000, error);
    ASSERT_NE(clock, nullptr) << error.message();
    const std::int64_t realtime_after = real_ns(CLOCK_REALTIME);
    const std::int64_t monotonic_after = real_ns(CLOCK_MONOTONIC);

    EXPECT_GE(clock->realtime_base_ns(), realtime_before);
    EXPECT_LE(clock->realtime_base_ns(), realtime_after);
    EXPECT_GE(clock->monotonic_base_ns(), monotonic_before);
    EXPECT_LE(clock->monotonic_base_ns(), monotonic_after);
}

TEST(VirtualClockFile, CreatingAgainStartsTheClockAfresh) {
    const TemporaryDirectory folder;
    std::error_code error;
    auto clock = simclock::VirtualClock::create(folder.file("clock"), 1000, error);
    ASSERT_NE(clock, nullptr);
    clock->advance(99);
    // The right-hand side runs first, so the old clock still exists while the new one is created
    // at the same path; it is released only by the assignment.
    clock = simclock::VirtualClock::create(folder.file("clock"), 1000, error);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->now_ns(), 0U);
}

TEST(VirtualClockFile, ATemporaryFileIsGoneWithItsClock) {
    const TemporaryDirectory folder;
    // Declared outside the block so that the path outlives the clock, whose destruction at the
    // closing brace must remove the file.
    std::string path;
    {
        std::error_code error;
        const auto clock = simclock::VirtualClock::create_temporary(1000, error);
        ASSERT_NE(clock, nullptr) << error.message();
        path = clock->path();
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

struct AttachCase {
    std::string name;
    std::string content;  // the file's bytes; "missing" has no file
    std::errc error;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in messages instead of the
// struct's raw bytes.
void PrintTo(const AttachCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class AttachRefuses : public testing::TestWithParam<AttachCase> {};

TEST_P(AttachRefuses, FilesThatAreNoClock) {
    const TemporaryDirectory folder;
    const std::string path = folder.file("clock");
    // "missing" and "empty" both have empty content, so the name decides whether a file is made.
    // The stream is a temporary, closed at the end of its statement, so the bytes are written
    // before attach() looks.
    if (GetParam().name != "missing") {
        std::ofstream(path) << GetParam().content;
    }
    std::error_code error;
    EXPECT_EQ(simclock::VirtualClock::attach(path, error), nullptr);
    // Error codes are equal only if their categories match too, so attach() must report in the
    // generic category.
    EXPECT_EQ(error, std::make_error_code(GetParam().error));
}

// "zeros" and "text" are kFileSize bytes long, so they test refusal by content, where "empty"
// tests a file with no bytes at all.
INSTANTIATE_TEST_SUITE_P(Files, AttachRefuses,
                         testing::Values(AttachCase{"missing", "",
                                                    std::errc::no_such_file_or_directory},
                                         AttachCase{"empty", "", std::errc::protocol_error},
                                         AttachCase{"zeros", std::string(simclock::kFileSize, '\0'),
                                                    std::errc::protocol_error},
                                         AttachCase{"text", std::string(simclock::kFileSize, 'x'),
                                                    std::errc::protocol_error}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(RealClock, FollowsRealTimeAndCannotBeMoved) {
    simclock::RealClock clock;
    const std::uint64_t start = clock.now_ns();
    usleep(20'000);
    // A jump of 1000 s: had it any effect, the later reading would break the upper bound below.
    // That bound also rules out a reading counted from the epoch.
    clock.advance(1'000'000'000'000);
    const std::uint64_t later = clock.now_ns();
    EXPECT_GE(later - start, 20'000'000U);
    EXPECT_LT(later, 1'000'000'000'000U);
    EXPECT_EQ(clock.clock_reads(), 0U);
}

struct EnvironmentCase {
    std::string name;
    std::vector<std::string> given;
    // Empty means that no SIMCLOCK_LOG may appear in the result, not even an inherited one.
    std::string log_file;
    std::vector<std::string> expected;  // in any order
};

void PrintTo(const EnvironmentCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class ClockEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(ClockEnvironment, SetsThePreloadAndTheClockVariables) {
    // These pointers borrow from the parameter's strings, which stay alive throughout the test.
    std::vector<const char*> given;
    for (const std::string& variable : GetParam().given) {
        given.push_back(variable.c_str());
    }
    // The list ends with a null pointer, as environ does; no length is passed.
    given.push_back(nullptr);

    std::vector<std::string> result = simclock::clock_environment(
        given.data(), "/lib/libsimclock.so", "/run/clock", GetParam().log_file);

    std::vector<std::string> expected = GetParam().expected;
    // Sorting both sides ignores order but still counts duplicates: a second LD_PRELOAD left in
    // the result would fail.
    std::sort(result.begin(), result.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(result, expected);
}

// An earlier preload is joined with a colon ahead of the library, while an empty one must leave no
// stray colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockEnvironment,
    testing::Values(
        EnvironmentCase{"plain",
                        {"HOME=/home/user", "PATH=/bin"},
                        "/run/log",
                        {"HOME=/home/user", "PATH=/bin", "LD_PRELOAD=/lib/libsimclock.so",
                         "SIMCLOCK_FILE=/run/clock", "SIMCLOCK_LOG=/run/log"}},
        EnvironmentCase{"earlier_preload_stays_first",
                        {"LD_PRELOAD=/lib/other.so", "PATH=/bin"},
                        "/run/log",
                        {"PATH=/bin", "LD_PRELOAD=/lib/other.so:/lib/libsimclock.so",
                         "SIMCLOCK_FILE=/run/clock", "SIMCLOCK_LOG=/run/log"}},
        EnvironmentCase{"inherited_clock_variables_replaced_or_dropped",
                        {"SIMCLOCK_FILE=/old/clock", "SIMCLOCK_LOG=/old/log", "LD_PRELOAD="},
                        "",
                        {"LD_PRELOAD=/lib/libsimclock.so", "SIMCLOCK_FILE=/run/clock"}}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace clock_test
