// SPDX-License-Identifier: MIT
// The simclock program as a person or a script uses it.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_runner.h"
#include "files.h"

namespace clock_test {
namespace {

// Puts the program's path in front of its arguments; an empty list gives a call with no arguments,
// which the usage test needs.
std::vector<std::string> simclock(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), SIMCLOCK_PROGRAM_PATH);
    return arguments;
}

// The environment with TMPDIR pointing into folder, where simclock makes its clock file.
std::vector<std::string> environment_with_tmpdir(const TemporaryDirectory& folder) {
    std::vector<std::string> environment = plain_environment();
    // An inherited TMPDIR has to go before the new one is added. With two entries of the same
    // name, the program could find the old one and make its file elsewhere.
    std::erase_if(environment,
                  [](const std::string& variable) { return variable.starts_with("TMPDIR="); });
    environment.push_back("TMPDIR=" + folder.path());
    return environment;
}

bool is_empty_directory(const std::string& path) {
    return std::filesystem::is_empty(std::filesystem::path(path));
}

TEST(SimclockRun, SleepFiveSecondsIsLoggedAndMovesTheClockByFiveSeconds) {
    const TemporaryDirectory folder;
    const std::string log = folder.file("sleeps.jsonl");
    // Two probes, one on either side of the sleep, print the clock from separate processes. The
    // test takes the difference, so the clock's base does not matter, and the step of 0 keeps the
    // first read from adding to the 5 s.
    const std::string read_monotonic = std::string(CLOCK_PROBE_PATH) + " read monotonic";

    const CommandResult result =
        run_command(simclock({"run", "--read-step-ns", "0", "--log", log, "--", "sh", "-c",
                              read_monotonic + "; sleep 5; " + read_monotonic}),
                    plain_environment());

    ASSERT_EQ(result.status, 0) << result.err;
    // On success simclock says nothing of its own on stderr.
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    long long before = 0;
    long long after = 0;
    ASSERT_TRUE(lines >> before >> after) << result.out;
    EXPECT_EQ(after - before, 5'000'000'000LL);

    std::ifstream log_file(log);
    std::string line;
    ASSERT_TRUE(std::getline(log_file, line));
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["op"], "sleep");
    // fn is the C library function that the sleep program calls, not the name of the command.
    EXPECT_EQ(record["fn"], "nanosleep");
    EXPECT_EQ(record["ns"], 5'000'000'000LL);
    EXPECT_FALSE(std::getline(log_file, line)) << "a second record: " << line;
}

// Debian's dynamic loader reads $LIB as lib/<multiarch>: each machine's loader its own folder.
TEST(SimclockRun, PreloadVariableNamesTheLibraryEvenThroughTheLoadersLibToken) {
    const TemporaryDirectory folder;
    const std::string library_folder = folder.file("lib/" LIBRARY_ARCHITECTURE);
    std::filesystem::create_directories(library_folder);
    std::filesystem::create_symlink(SIMCLOCK_LIBRARY_PATH, library_folder + "/libsimclock.so");
    // $LIB stays as text here: no shell expands it on the way, and the dynamic loader replaces it
    // when it loads the library. The folders and the link made above are what it then finds.
    const std::string preload = folder.file("$LIB/libsimclock.so");
    std::vector<std::string> environment = plain_environment();
    environment.push_back("SIMCLOCK_PRELOAD=" + preload);
    const std::string read_monotonic = std::string(CLOCK_PROBE_PATH) + " read monotonic";

    const CommandResult result = run_command(
        simclock({"run", "--read-step-ns", "0", "--", "sh", "-c",
                  "echo \"$LD_PRELOAD\"; " + read_monotonic + "; sleep 5; " + read_monotonic}),
        environment);

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::string preloaded;
    long long before = 0;
    long long after = 0;
    ASSERT_TRUE(std::getline(lines, preloaded) && lines >> before >> after) << result.out;
    // The variable has to arrive unexpanded, so that each loader can fill in its own folder. The 5
    // s below show that the loader found the library through it; without it the two reads would
    // not differ by exactly that much.
    EXPECT_EQ(preloaded, preload);
    EXPECT_EQ(after - before, 5'000'000'000LL);
}

TEST(SimclockRun, ReadStepOptionSetsTheCostOfAClockRead) {
    const CommandResult result = run_command(
        simclock({"run", "--read-step-ns", "2000", "--", CLOCK_PROBE_PATH, "busy-wait", "10000"}),
        plain_environment());

    EXPECT_EQ(result.status, 0) << result.err;
    // With a step of 2000 the reads see 0, 2000, 4000, 6000, 8000 and 10000 after the start, and
    // the sixth ends the wait of 10000.
    EXPECT_EQ(result.out, "6\n");
}

TEST(SimclockRun, EachRunStartsAFreshLog) {
    const TemporaryDirectory folder;
    const std::string log = folder.file("sleeps.jsonl");
    // The command below does not sleep, so any bytes left in the log afterwards could only be old
    // ones.
    std::ofstream(log) << "stale line\n";

    const CommandResult result =
        run_command(simclock({"run", "--log", log, "--", "true"}), plain_environment());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::filesystem::file_size(log), 0U);
}

// A command with the exit status that simclock has to hand on, or to choose itself where the
// command cannot be started.
struct ExitCase {
    std::string name;
    std::vector<std::string> command;
    int status;
    bool says_something;  // simclock's own message on stderr
};

void PrintTo(const ExitCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class SimclockExit : public testing::TestWithParam<ExitCase> {};

TEST_P(SimclockExit, PassesTheStatusThroughAndLeavesNoClockFile) {
    const TemporaryDirectory folder;
    std::vector<std::string> arguments = {"run", "--"};
    arguments.insert(arguments.end(), GetParam().command.begin(), GetParam().command.end());

    // TMPDIR is a folder that belongs to this test alone, so a clock file left behind would show
    // as its only entry.
    const CommandResult result = run_command(simclock(arguments), environment_with_tmpdir(folder));

    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(!result.err.empty(), GetParam().says_something) << result.err;
    EXPECT_TRUE(is_empty_directory(folder.path()));
}

// The statuses follow the shell's convention: 128 plus the signal's number for a killed command,
// 127 for one that is not found, 126 for one that exists but cannot be executed, as /dev/null. In
// those last two cases nothing ran that could explain itself, so the message has to come from
// simclock.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimclockExit,
    testing::Values(ExitCase{"success", {"true"}, 0, false},
                    ExitCase{"failure", {"false"}, 1, false},
                    ExitCase{"status", {"sh", "-c", "exit 42"}, 42, false},
                    ExitCase{"signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, false},
                    ExitCase{"not_found", {"no-such-command-for-simclock"}, 127, true},
                    ExitCase{"not_executable", {"/dev/null"}, 126, true}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(SimclockRun, ATerminationRequestReachesTheCommandAndTheClockFileGoes) {
    const TemporaryDirectory folder;

    // The command asks simclock to stop, then waits on a stdin that never ends.
    const CommandResult result =
        run_command(simclock({"run", "--", "sh", "-c", "kill -TERM $PPID; exec cat"}),
                    environment_with_tmpdir(folder), Stdin::kOpenPipe);

    // The exec puts cat in the shell's place, so cat is the process to be stopped. Its stdin stays
    // open and it would not end by itself; this status therefore shows that the signal was passed
    // on, and the empty folder that simclock outlived it to clean up.
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_TRUE(is_empty_directory(folder.path()));
}

// One way to lay out the program and its library in a fresh folder, and the status of a run from
// there.
struct LayoutCase {
    std::string name;
    std::string program;  // where simclock goes, relative to a fresh folder
    std::string library;  // where libsimclock.so goes; empty for nowhere
    int status;
};

void PrintTo(const LayoutCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class SimclockLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(SimclockLayout, FindsItsLibraryBesideItOrWhereInstalled) {
    const TemporaryDirectory folder;
    const std::filesystem::path program = folder.path() + "/" + GetParam().program;
    std::filesystem::create_directories(program.parent_path());
    // Copies, not links: a link could lead the search back to the folder of the original, where a
    // library may lie that this layout does not have.
    std::filesystem::copy_file(SIMCLOCK_PROGRAM_PATH, program);
    if (!GetParam().library.empty()) {
        const std::filesystem::path library = folder.path() + "/" + GetParam().library;
        std::filesystem::create_directories(library.parent_path());
        std::filesystem::copy_file(SIMCLOCK_LIBRARY_PATH, library);
    }

    const CommandResult result = run_command(
        {program.string(), "run", "--read-step-ns", "0", "--", CLOCK_PROBE_PATH, "usleep", "1"},
        plain_environment());

    EXPECT_EQ(result.status, GetParam().status) << result.err;
    if (GetParam().status == 0) {
        EXPECT_EQ(result.out, "ok\n");
    } else {
        // The message has to name the file that was not found.
        EXPECT_NE(result.err.find("libsimclock.so"), std::string::npos) << result.err;
    }
}

// The installed case builds the library's folder from its path relative to bin, so it follows the
// build's own setting. 125 keeps a failure of simclock itself apart from the 126 and 127 for a
// command that cannot be started.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SimclockLayout,
    testing::Values(LayoutCase{"beside", "simclock", "libsimclock.so", 0},
                    LayoutCase{
                        "installed", "bin/simclock",
                        std::string("bin/") + SIMCLOCK_LIBRARY_FROM_PROGRAM + "/libsimclock.so", 0},
                    LayoutCase{"missing", "simclock", "", 125}),
    [](const auto& test_case) { return test_case.param.name; });

class SimclockUsage : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SimclockUsage, WrongArgumentsGetTheUsageAndStatusTwo) {
    const CommandResult result = run_command(simclock(GetParam()), plain_environment());

    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: simclock run"), std::string::npos) << result.err;
}

// In order: nothing at all, an unknown subcommand, no separator, a separator with no command, a
// step that is not a number, and an unknown option. Where "true" is given, the status of 2 shows
// that it was not run, as it would have returned 0.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SimclockUsage,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"walk", "--", "true"},
                    std::vector<std::string>{"run"}, std::vector<std::string>{"run", "--"},
                    std::vector<std::string>{"run", "--read-step-ns", "x", "--", "true"},
                    std::vector<std::string>{"run", "--colour", "red", "--", "true"}));

// Sleeps that would take board time past its 64-bit end take it to the end and no further:
// the log's times never wrap negative, and the clocks stand still there.
TEST(SimclockRun, BoardTimeStopsAtItsEndInsteadOfWrapping) {
    const TemporaryDirectory folder;
    const std::string log = folder.file("sleeps.jsonl");
    const std::string probe = CLOCK_PROBE_PATH;
    // One sleep of 9,223,372,035 s fits below the signed 64-bit limit of 9,223,372,036,854,775,807
    // ns and leaves 1,854,775,807 ns. The second is far longer than that remainder, so it has to
    // be cut short.
    const CommandResult result = run_command(
        simclock({"run", "--read-step-ns", "0", "--log", log, "--", "sh", "-c",
                  probe + " nanosleep 9223372035 0; " + probe + " nanosleep 9223372035 0; " +
                      probe + " read monotonic; " + probe + " read monotonic"}),
        plain_environment());
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream out(result.out);
    std::string first_ok;
    std::string second_ok;
    long long first = 0;
    long long second = 0;
    ASSERT_TRUE(out >> first_ok >> second_ok >> first >> second) << result.out;
    // Two equal readings at the limit show that the clock neither wraps nor moves once it is
    // there.
    EXPECT_EQ(first, INT64_MAX);
    EXPECT_EQ(second, INT64_MAX);
    std::ifstream log_file(log);
    std::vector<nlohmann::json> sleeps;
    for (std::string line; std::getline(log_file, line);) {
        sleeps.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0]["t_ns"], 0);
    EXPECT_EQ(sleeps[0]["ns"], 9223372035000000000);
    EXPECT_EQ(sleeps[1]["t_ns"], 9223372035000000000);
    // The log holds the time that really passed, 1,854,775,807 ns, and not the length asked for.
    // Start plus length thus still gives the end of each sleep.
    EXPECT_EQ(sleeps[1]["ns"], INT64_MAX - 9223372035000000000);
}

// A log on a file system that fills up: every line in it is whole, from every process and
// thread, whichever of them met the full disk first.
TEST(SimclockRun, AFullFileSystemLeavesTheLogOfWholeLines) {
    // Mounting needs privileges. Root only needs a mount namespace, while another user first needs
    // a user namespace that maps them to root. Private propagation keeps the mount out of the rest
    // of the system.
    const std::string unshare =
        geteuid() == 0 ? "unshare --mount --propagation private"
                       : "unshare --user --map-root-user --mount --propagation private";
    const TemporaryDirectory folder;
    std::filesystem::create_directories(folder.file("small"));
    // A 4 KiB file system, in a namespace of the test's own; the log is copied out of it.
    std::ofstream(folder.file("run.sh"))
        << "mount -t tmpfs -o size=4k simclock-test \"$1/small\" || exit 99\n"
        << SIMCLOCK_PROGRAM_PATH << " run --log \"$1/small/log.jsonl\" -- " << CLOCK_PROBE_PATH
        << " threads 4 200 1\nstatus=$?\ncp \"$1/small/log.jsonl\" \"$1/log.jsonl\"\n"
        << "exit $status\n";
    // The folder is the first word after the script, so the outer shell sees it as $0 and passes
    // it to run.sh as $1. Its path never becomes part of the script's text. run.sh saves
    // simclock's status before cp can replace it.
    const CommandResult result =
        run_command({"/bin/sh", "-c", unshare + " sh \"$0/run.sh\" \"$0\"", folder.path()},
                    environment_with_tmpdir(folder));
    // 99 is run.sh's own status for a failed mount. A system that forbids namespaces or the mount
    // skips the test, since nothing about simclock has been tried yet.
    if (result.status == 99 || result.err.find("unshare") != std::string::npos) {
        GTEST_SKIP() << "no tmpfs in a mount namespace of the test's own: " << result.err;
    }
    // A log that cannot grow may not disturb the command: its sleeps still succeed.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string log = test_support::read_file(folder.file("log.jsonl"));
    ASSERT_FALSE(log.empty());
    // 4 threads with 200 sleeps make 800 records. At about 60 bytes each they would need 48,000
    // bytes, against the 4096 that the file system holds.
    EXPECT_LT(log.size(), 800u * 60u) << "the file system was not full";
    // getline also returns a last line that has no newline, so the loop below would accept a
    // record cut just before it.
    EXPECT_EQ(log.back(), '\n');
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
}

}  // namespace
}  // namespace clock_test
