// SPDX-License-Identifier: MIT
// libsimclock.so in real programs: the board's side creates the clock, a command runs with
// the clock's environment, and the test reads the clock, the log and the command's output.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/simclock_host.h"
#include "command_runner.h"

namespace clock_test {
namespace {

// One second in board time's unit, the nanosecond. It is unsigned like the fields of SleepRecord
// and is cast where a test compares it with a signed reading.
constexpr std::uint64_t kSecond = 1'000'000'000;

// One sleep from the log. t_ns is the board time at which the sleep began, and ns is how far it
// moved board time, which is 0 for an absolute sleep whose target has passed.
struct SleepRecord {
    std::uint64_t t_ns;
    std::string fn;
    std::uint64_t ns;
    pid_t pid;
};

// Every line of the log, each checked to be one whole sleep object.
std::vector<SleepRecord> read_sleep_log(const std::string& path) {
    std::vector<SleepRecord> records;
    // A log that does not exist reads as no lines, so a test that expects no sleeps holds whether
    // the file is absent or empty.
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line)) {
        // The last argument turns parse exceptions off. A torn line becomes a discarded value,
        // which is not an object, so the test fails with the line's text and reading goes on.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        if (!object.is_object()) {
            continue;
        }
        // The five members are op and the four copied below. value() gives a default for an absent
        // key, so it is this count that exposes a missing or extra member.
        EXPECT_EQ(object.size(), 5U) << line;
        EXPECT_EQ(object.value("op", ""), "sleep") << line;
        records.push_back(SleepRecord{object.value("t_ns", std::uint64_t{0}),
                                      object.value("fn", ""), object.value("ns", std::uint64_t{0}),
                                      object.value("pid", pid_t{0})});
    }
    return records;
}

// Puts the probe's path in front, so {"fork"} becomes the full argv. The list is taken by value
// because it is changed and then returned.
std::vector<std::string> probe(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CLOCK_PROBE_PATH);
    return arguments;
}

// Reading stops at the first word that is not a number, so an error name on stdout gives a short
// or empty list. Callers that index the result check its size first.
std::vector<long long> numbers(const std::string& text) {
    std::istringstream stream(text);
    std::vector<long long> result;
    long long value = 0;
    while (stream >> value) {
        result.push_back(value);
    }
    return result;
}

// A test name from words: letters and digits kept, everything else an underscore.
std::string name_of(const std::vector<std::string>& words) {
    std::string name;
    for (const std::string& word : words) {
        for (const char letter : word) {
            name += std::isalnum(static_cast<unsigned char>(letter)) != 0 ? letter : '_';
        }
        name += '_';
    }
    // Drops the underscore after the last word, and so needs at least one word. {"nanosleep", "0",
    // "-1"} gives nanosleep_0__1, the minus sign having become an underscore too.
    name.pop_back();
    return name;
}

// A board clock in a temporary folder and a way to run commands under it.
class ClockRun : public testing::Test {
  protected:
    // Has to come before run() and any check on the clock, since both dereference clock_.
    // read_step_ns is what one clock read adds to board time; with 0, reads are free and the tests
    // can expect exact sums of sleeps.
    void start_clock(std::uint64_t read_step_ns) {
        std::error_code error;
        clock_ = simclock::VirtualClock::create(folder_.file("clock"), read_step_ns, error);
        ASSERT_NE(clock_, nullptr) << error.message();
    }

    // Joins the two sides: the command finds the clock through its file's path in the environment,
    // while the test keeps using clock_ on the same file. Both therefore see one board time, and
    // the test can check it after the command has ended.
    CommandResult run(const std::vector<std::string>& argv) {
        return run_command(argv,
                           simclock::clock_environment(environment_.data(), SIMCLOCK_LIBRARY_PATH,
                                                       clock_->path(), log_path()));
    }

    [[nodiscard]] std::string log_path() const { return folder_.file("sleeps.jsonl"); }
    [[nodiscard]] std::vector<SleepRecord> sleeps() const { return read_sleep_log(log_path()); }

    TemporaryDirectory folder_;
    std::unique_ptr<simclock::VirtualClock> clock_;

  private:
    // Builds an array in the form of environ, closed by a null pointer. The pointers borrow the
    // strings' memory, so the given vector has to outlive the result and stay unchanged.
    static std::vector<const char*> to_pointers(const std::vector<std::string>& variables) {
        std::vector<const char*> pointers;
        pointers.reserve(variables.size() + 1);
        for (const std::string& variable : variables) {
            pointers.push_back(variable.c_str());
        }
        pointers.push_back(nullptr);
        return pointers;
    }

    // Has to stay above environment_: members are initialised in the order of their declaration,
    // and environment_ points into these strings.
    std::vector<std::string> plain_ = plain_environment();
    std::vector<const char*> environment_ = to_pointers(plain_);
};

// The shell starts two separate sleep programs, so the second can begin at 1 s only if board time
// lives outside the processes. The step of 0 keeps any clock reads they make out of the 3 s total.
TEST_F(ClockRun, ShellSleepsInChildProcessesAreRecordedInOrderAndAddUp) {
    start_clock(0);
    const CommandResult result = run({"sh", "-c", "sleep 1; sleep 2"});
    ASSERT_EQ(result.status, 0) << result.err;

    const std::vector<SleepRecord> records = sleeps();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].ns, 1 * kSecond);
    EXPECT_EQ(records[1].ns, 2 * kSecond);
    EXPECT_EQ(records[0].t_ns, 0U);
    EXPECT_EQ(records[1].t_ns, 1 * kSecond);
    EXPECT_NE(records[0].pid, records[1].pid);
    EXPECT_EQ(clock_->now_ns(), 3 * kSecond);
}

TEST_F(ClockRun, AForkedChildsSleepsCarryItsOwnProcessId) {
    start_clock(0);
    const CommandResult result = run(probe({"fork"}));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<long long> pids = numbers(result.out);
    ASSERT_EQ(pids.size(), 2U) << result.out;

    const std::vector<SleepRecord> records = sleeps();
    ASSERT_EQ(records.size(), 3U);
    // The order is certain because the probe waits for its child before its last sleep: parent,
    // child, parent. A process id remembered from before the fork would put the parent's id in the
    // middle record.
    EXPECT_EQ(records[0].pid, pids[0]);
    EXPECT_EQ(records[1].pid, pids[1]);
    EXPECT_EQ(records[2].pid, pids[0]);
}

// A probe call with the function name and the board time expected in its log record. For an
// absolute sleep, ns is the offset from the clock's present value, not the target.
struct SleepCase {
    std::vector<std::string> probe_arguments;
    std::string fn;
    std::uint64_t ns;
};

void PrintTo(const SleepCase& sleep_case, std::ostream* out) {
    *out << name_of(sleep_case.probe_arguments);
}

class SleepFunctions : public ClockRun, public testing::WithParamInterface<SleepCase> {};

TEST_P(SleepFunctions, AdvanceExactlyTheDurationAndRecordOneSleep) {
    start_clock(0);
    // A start other than zero tells the beginning of a sleep from its end and from an unset field.
    // With usleep 10000 the record has to say 1234, while the clock ends at 10,001,234.
    constexpr std::uint64_t kEarlierBoardTime = 1234;
    clock_->advance(kEarlierBoardTime);

    const CommandResult result = run(probe(GetParam().probe_arguments));

    EXPECT_EQ(result.out, "ok\n");
    EXPECT_EQ(clock_->now_ns(), kEarlierBoardTime + GetParam().ns);
    const std::vector<SleepRecord> records = sleeps();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].t_ns, kEarlierBoardTime);
    EXPECT_EQ(records[0].fn, GetParam().fn);
    EXPECT_EQ(records[0].ns, GetParam().ns);
    // The probe runs without a shell in between, so the process that was started is also the one
    // that sleeps.
    EXPECT_EQ(records[0].pid, result.pid);
}

// The usleep argument is in microseconds, so 10000 means 10,000,000 ns. 999999999 is the largest
// valid nanosecond part, and a sleep of zero still leaves a record. The absolute cases read the
// clock first; as the step is 0 that read moves nothing, and the distance to the target is exactly
// the offset.
INSTANTIATE_TEST_SUITE_P(
    Calls, SleepFunctions,
    testing::Values(
        SleepCase{{"usleep", "10000"}, "usleep", 10'000'000},
        SleepCase{{"sleep", "2"}, "sleep", 2 * kSecond},
        SleepCase{{"nanosleep", "1", "250"}, "nanosleep", kSecond + 250},
        SleepCase{{"nanosleep", "0", "0"}, "nanosleep", 0},
        SleepCase{
            {"clock_nanosleep", "monotonic", "0", "999999999"}, "clock_nanosleep", 999'999'999},
        SleepCase{{"clock_nanosleep", "realtime", "3", "0"}, "clock_nanosleep", 3 * kSecond},
        SleepCase{{"clock_nanosleep", "boottime", "0", "1"}, "clock_nanosleep", 1},
        SleepCase{
            {"clock_nanosleep_abs", "monotonic", "3000000000"}, "clock_nanosleep", 3 * kSecond},
        SleepCase{{"clock_nanosleep_abs", "realtime", "500"}, "clock_nanosleep", 500}));

// A call that has to fail, with the symbolic errno name that the probe prints in place of "ok".
struct RefusedCase {
    std::vector<std::string> probe_arguments;
    std::string error;
};

void PrintTo(const RefusedCase& refused_case, std::ostream* out) {
    *out << name_of(refused_case.probe_arguments);
}

class RefusedSleeps : public ClockRun, public testing::WithParamInterface<RefusedCase> {};

// A refused call may leave no trace at all: board time, the clock's own count of sleeps and the
// log are checked separately, since each could change without the others.
TEST_P(RefusedSleeps, FailAsTheSystemCallDoesAndLeaveTheClockAlone) {
    start_clock(0);

    const CommandResult result = run(probe(GetParam().probe_arguments));

    EXPECT_EQ(result.out, GetParam().error + "\n");
    EXPECT_EQ(clock_->now_ns(), 0U);
    EXPECT_EQ(clock_->sleeps(), 0U);
    EXPECT_TRUE(sleeps().empty());
}

// The nanosecond part has to lie between 0 and 999,999,999, so 1000000000 is the first value too
// large. Negative seconds are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedSleeps,
    testing::Values(RefusedCase{{"nanosleep", "0", "1000000000"}, "EINVAL"},
                    RefusedCase{{"nanosleep", "0", "-1"}, "EINVAL"},
                    RefusedCase{{"nanosleep", "-1", "0"}, "EINVAL"},
                    RefusedCase{{"clock_nanosleep", "monotonic", "0", "1000000000"}, "EINVAL"},
                    RefusedCase{{"clock_nanosleep", "realtime", "0", "-5"}, "EINVAL"},
                    // The kernel cannot sleep on these clocks, and the real call says so.
                    RefusedCase{{"clock_nanosleep", "monotonic_raw", "1", "0"}, "EOPNOTSUPP"},
                    RefusedCase{{"clock_nanosleep", "thread_cputime", "1", "0"}, "EINVAL"}));

class PastAbsoluteSleep : public ClockRun, public testing::WithParamInterface<std::string> {};

// The target lies 1 ns before the present, at 4,999,999,999 on top of the clock's base. The call
// still succeeds and is logged, with a length of 0 rather than a negative or wrapped one.
TEST_P(PastAbsoluteSleep, ReturnsAtOnceWithoutAdvancing) {
    start_clock(0);
    clock_->advance(5 * kSecond);

    const CommandResult result = run(probe({"clock_nanosleep_abs", GetParam(), "-1"}));

    EXPECT_EQ(result.out, "ok\n");
    EXPECT_EQ(clock_->now_ns(), 5 * kSecond);
    const std::vector<SleepRecord> records = sleeps();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].t_ns, 5 * kSecond);
    EXPECT_EQ(records[0].ns, 0U);
}

INSTANTIATE_TEST_SUITE_P(Clocks, PastAbsoluteSleep,
                         testing::Values("monotonic", "realtime", "boottime"));

// A clock's name for the probe, and whether its readings start from the realtime base or the
// monotonic one.
struct ReadCase {
    std::string clock_name;
    bool realtime;
};

void PrintTo(const ReadCase& read_case, std::ostream* out) {
    *out << read_case.clock_name;
}

class VirtualClockReads : public ClockRun, public testing::WithParamInterface<ReadCase> {};

TEST_P(VirtualClockReads, SeeTheBasePlusBoardTimeThenCostOneStep) {
    constexpr std::uint64_t kReadStep = 1000;
    start_clock(kReadStep);
    constexpr std::uint64_t kElapsed = 5 * kSecond + 17;
    clock_->advance(kElapsed);

    const CommandResult result = run(probe({"read", GetParam().clock_name}));

    // The coarse, raw and boottime clocks have no base of their own here: each reading is one of
    // these two bases plus board time.
    const std::int64_t base =
        GetParam().realtime ? clock_->realtime_base_ns() : clock_->monotonic_base_ns();
    // A read returns the time before its own cost is added. The probe sees the base plus
    // 5,000,000,017, and board time then stands at 5,000,001,017. Comparing whole lists also
    // checks that one number was printed.
    EXPECT_EQ(numbers(result.out), std::vector<long long>{base + std::int64_t{kElapsed}});
    EXPECT_EQ(clock_->now_ns(), kElapsed + kReadStep);
    EXPECT_EQ(clock_->clock_reads(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, VirtualClockReads,
    testing::Values(ReadCase{"realtime", true}, ReadCase{"realtime_coarse", true},
                    ReadCase{"monotonic", false}, ReadCase{"monotonic_coarse", false},
                    ReadCase{"monotonic_raw", false}, ReadCase{"boottime", false}),
    [](const auto& test_case) { return test_case.param.clock_name; });

// The step of 1000 makes a mistake visible: if the CPU clock were served from board time, the read
// would be counted and the clock would stand at 100 s plus 1000 ns.
TEST_F(ClockRun, CpuTimeClocksStayReal) {
    start_clock(1000);
    clock_->advance(100 * kSecond);

    const CommandResult result = run(probe({"read", "process_cputime"}));

    const std::vector<long long> values = numbers(result.out);
    ASSERT_EQ(values.size(), 1U);
    // A fresh process has used far less CPU than the board time already gone by.
    EXPECT_LT(values[0], 100 * static_cast<long long>(kSecond));
    EXPECT_EQ(clock_->clock_reads(), 0U);
    EXPECT_EQ(clock_->now_ns(), 100 * kSecond);
}

// A wait with a timeout on any file, when the whole command waits, is a wait in board time:
// alone, a poll on a pipe that nobody fills takes its timeout, as a sleep does.
TEST_F(ClockRun, AWaitOnAPipeAloneTakesItsTimeoutInBoardTime) {
    start_clock(0);

    const CommandResult result = run(probe({"poll-pipe", "20"}));

    // 0 is the result of a poll that timed out. The 20 ms also have to appear in board time and as
    // one record, like a sleep of 20,000,000 ns.
    EXPECT_EQ(result.out, "0\n");
    EXPECT_EQ(clock_->now_ns(), 20'000'000U);
    const std::vector<SleepRecord> records = sleeps();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].ns, 20'000'000U);
}

// While another process of the command runs, board time stands: the wait gets what that
// process writes, however long it takes in real time.
TEST_F(ClockRun, AWaitOnAPipeThatARunningProcessFillsGetsItsData) {
    start_clock(0);

    // The child is busy for 200 ms of real time, ten times the timeout. A poll that counted its 20
    // ms in real time would give up first and print 0.
    const CommandResult result = run(probe({"poll-pipe-fed", "20", "200"}));

    // 1 is the number of ready descriptors. A wait that ends with data leaves no sleep record and
    // costs no board time.
    EXPECT_EQ(result.out, "1\n");
    EXPECT_EQ(clock_->now_ns(), 0U);
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(ClockRun, GettimeofdayAndTimeAgreeWithClockRealtime) {
    // With a step of 0 the probe's three calls see the same instant. A larger step would make each
    // later than the one before, and the equalities below would not be exact.
    start_clock(0);
    clock_->advance(kSecond + 123'456'789);

    const CommandResult result = run(probe({"wall"}));

    const std::vector<long long> values = numbers(result.out);
    ASSERT_EQ(values.size(), 4U) << result.out;
    const long long realtime_ns = values[0];
    EXPECT_EQ(realtime_ns, clock_->realtime_base_ns() + kSecond + 123'456'789);
    EXPECT_EQ(values[1], realtime_ns / 1'000'000'000);
    // Both smaller units are cut off, not rounded: a fraction of 123,456,789 ns is 123,456 us.
    EXPECT_EQ(values[2], realtime_ns % 1'000'000'000 / 1000);
    EXPECT_EQ(values[3], realtime_ns / 1'000'000'000);
    // gettimeofday() and time() count as clock reads just as clock_gettime() does.
    EXPECT_EQ(clock_->clock_reads(), 3U);
}

// A loop that spins until wait_ns has passed, in a world where only its own reads move the time.
struct BusyWaitCase {
    std::uint64_t read_step_ns;
    std::uint64_t wait_ns;
    std::uint64_t reads;  // the first read, then one a step until wait_ns has gone by
};

std::string name_of(const BusyWaitCase& busy_case) {
    return "step" + std::to_string(busy_case.read_step_ns) + "_wait" +
           std::to_string(busy_case.wait_ns);
}

void PrintTo(const BusyWaitCase& busy_case, std::ostream* out) {
    *out << name_of(busy_case);
}

// The command never sleeps here, so the loop can end only because reading the clock costs board
// time. With a step of 0 it would spin for ever.
class BusyWait : public ClockRun, public testing::WithParamInterface<BusyWaitCase> {};

TEST_P(BusyWait, EndsAfterTheReadsItsStepsAddUpTo) {
    start_clock(GetParam().read_step_ns);

    const CommandResult result = run(probe({"busy-wait", std::to_string(GetParam().wait_ns)}));

    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(numbers(result.out),
              std::vector<long long>{static_cast<long long>(GetParam().reads)});
    EXPECT_EQ(clock_->clock_reads(), GetParam().reads);
    // The last read costs a step too, so the clock ends one step past the value that ended the
    // loop.
    EXPECT_EQ(clock_->now_ns(), GetParam().reads * GetParam().read_step_ns);
}

// The count is one plus the wait divided by the step, rounded up. With a step of 300 and a wait of
// 1000 the reads see 0, 300, 600, 900 and 1200 after the start; the fifth is the first to reach
// 1000, and board time ends at 1500. When the step divides the wait, as in 5000 by 1000, the read
// that lands exactly on 5000 ends the loop.
INSTANTIATE_TEST_SUITE_P(Steps, BusyWait,
                         testing::Values(BusyWaitCase{1000, 5000, 6}, BusyWaitCase{300, 1000, 5},
                                         BusyWaitCase{2000, 5000, 4}, BusyWaitCase{5000, 5000, 2}),
                         [](const auto& test_case) { return name_of(test_case.param); });

TEST_F(ClockRun, SleepsFromManyThreadsAllCountAndLogWholeLines) {
    start_clock(0);
    // 8 threads with 500 sleeps each make 4000 records, and at 3 us apiece they add up to
    // 12,000,000 ns.
    constexpr std::uint64_t kThreads = 8;
    constexpr std::uint64_t kSleepsEach = 500;

    const CommandResult result =
        run(probe({"threads", std::to_string(kThreads), std::to_string(kSleepsEach), "3"}));

    EXPECT_EQ(result.out, "ok\n");
    EXPECT_EQ(clock_->now_ns(), kThreads * kSleepsEach * 3000);
    EXPECT_EQ(clock_->sleeps(), kThreads * kSleepsEach);
    const std::vector<SleepRecord> records = sleeps();
    ASSERT_EQ(records.size(), kThreads * kSleepsEach);
    // One flag for each 3000 ns slot of board time. The records are not assumed to be in time
    // order, since threads may log in another order than they slept.
    std::vector<bool> seen_start(kThreads * kSleepsEach, false);
    for (const SleepRecord& record : records) {
        ASSERT_EQ(record.ns, 3000U);
        ASSERT_EQ(record.t_ns % 3000, 0U);
        // A start at 6000 marks slot 2. There are as many records as slots, so a shared start
        // would leave some slot unmarked; at() throws for a start beyond the last slot.
        seen_start.at(record.t_ns / 3000) = true;
    }
    // Each sleep started where another ended: no two saw the same board time.
    EXPECT_EQ(std::count(seen_start.begin(), seen_start.end(), false), 0);
}

TEST_F(ClockRun, SleepsAfterTheProgramClosedItsDescriptorsStillGoToTheLogOnly) {
    start_clock(0);
    const std::string other_file = folder_.file("other");

    // The probe closes descriptors 3 to 1023 between its two sleeps and then opens the other file,
    // which takes the lowest free number. If the library wrote to a number it remembered from
    // before, the second record could land in that file, so its size has to stay 0.
    const CommandResult result = run(probe({"reuse-descriptors", other_file}));

    EXPECT_EQ(result.out, "ok\n");
    const std::vector<SleepRecord> records = sleeps();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].ns, 1000U);
    EXPECT_EQ(records[1].ns, 2000U);
    EXPECT_EQ(std::filesystem::file_size(other_file), 0U);
}

// The ways in which the library can be loaded without a clock to use: no path given, a path to
// nothing, and a file that is not a clock.
enum class Unusable { kUnset, kMissingFile, kNotAClockFile };

std::string name_of(Unusable unusable) {
    switch (unusable) {
        case Unusable::kUnset:
            return "unset";
        case Unusable::kMissingFile:
            return "missing_file";
        case Unusable::kNotAClockFile:
            return "not_a_clock_file";
    }
    return "unknown";
}

void PrintTo(Unusable unusable, std::ostream* out) {
    *out << name_of(unusable);
}

class PassThrough : public ClockRun, public testing::WithParamInterface<Unusable> {};

TEST_P(PassThrough, WithoutAUsableClockFileSleepsReallySleep) {
    start_clock(1000);
    // Built by hand, because run() would name the working clock's file. That clock exists all the
    // same, so that the test can see it stay untouched.
    std::vector<std::string> environment = plain_environment();
    environment.push_back(std::string("LD_PRELOAD=") + SIMCLOCK_LIBRARY_PATH);
    environment.push_back("SIMCLOCK_LOG=" + log_path());
    if (GetParam() == Unusable::kMissingFile) {
        environment.push_back("SIMCLOCK_FILE=" + folder_.file("missing"));
    } else if (GetParam() == Unusable::kNotAClockFile) {
        const std::string zeros = folder_.file("zeros");
        // The file has a clock file's size but holds only zero bytes, so its length alone cannot
        // give it away. The temporary stream closes at the end of this statement, which puts the
        // content in place before the command starts.
        std::ofstream(zeros) << std::string(simclock::kFileSize, '\0');
        environment.push_back("SIMCLOCK_FILE=" + zeros);
    }

    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = run_command(probe({"nanosleep", "0", "50000000"}), environment);
    const auto slept = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.out, "ok\n");
    // Only a lower bound is checked. Starting the process adds to the 50 ms, by an amount that
    // depends on the machine's load.
    EXPECT_GE(slept, std::chrono::milliseconds(50));
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(clock_->now_ns(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Environments, PassThrough,
                         testing::Values(Unusable::kUnset, Unusable::kMissingFile,
                                         Unusable::kNotAClockFile),
                         [](const auto& test_case) { return name_of(test_case.param); });

}  // namespace
}  // namespace clock_test
