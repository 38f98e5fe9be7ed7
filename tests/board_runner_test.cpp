// SPDX-License-Identifier: MIT
// simboard run and check from outside: exit status, cleanup on every path, scenario errors,
// the event log, the waveform dump, the virtual clock, the control socket, non-root runs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_run.h"
#include "child.h"
#include "files.h"

using test_support::read_file;
using testing_board::fresh_dir;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::scratch_dir;
using testing_board::Simboard;
using testing_board::simboard_path;

namespace fs = std::filesystem;

namespace {

// Gives bare file names, not paths, in whatever order the directory yields them, so callers may
// rely on the count and, when there is just one entry, on its name. "." and ".." are not among
// them. A directory that does not exist makes the iterator throw, which fails the test that asked.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A shell command on the host, its output kept.
test_support::ChildResult shell(const std::string& command) {
    test_support::ChildOptions options;
    options.environment = testing_board::board_environment();
    // The text goes to sh unchanged, so a path that a caller pastes into it is split and expanded
    // by the shell's rules. The tests paste paths without quotes, which works only while these
    // hold no blanks or shell characters.
    return test_support::run_child({"sh", "-c", command}, options);
}

// True as soon as one of the four paths exists. RunEnd asks twice: before the run, since a host
// with such paths of its own could not show whether the board's were gone, and after it, as proof
// that the mounts did not leak out.
bool host_has_board_paths() {
    return access("/sys/class/gpio", F_OK) == 0 || access("/dev/i2c-0", F_OK) == 0 ||
           access("/sys/class/i2c-dev", F_OK) == 0 ||
           access("/sys/devices/platform/simboard", F_OK) == 0;
}

// One command and the exit status simboard must end with. The script goes to sh -c, so the status
// is that of the shell, whether it exits by itself or dies of a signal.
struct StatusCase {
    const char* name;
    const char* script;
    int status;
};

class CommandStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(CommandStatus, IsSimboardsOwn) {
    auto run = run_on_board({"sh", "-c", GetParam().script});
    EXPECT_EQ(run.status, GetParam().status) << run.err;
}

// $$ is the shell's own process id, so the command itself dies of the signal and simboard has to
// report it as a shell would, 128 plus the number: 143 for TERM (15), 137 for KILL (9), 129 for
// HUP (1). 255 is the highest value an exit status can carry.
INSTANTIATE_TEST_SUITE_P(Cases, CommandStatus,
                         testing::Values(StatusCase{"success", "exit 0", 0},
                                         StatusCase{"failure", "exit 7", 7},
                                         StatusCase{"highest", "exit 255", 255},
                                         StatusCase{"terminated", "kill -TERM $$", 128 + SIGTERM},
                                         StatusCase{"killed", "kill -KILL $$", 128 + SIGKILL},
                                         StatusCase{"hung_up", "kill -HUP $$", 128 + SIGHUP}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Both failures give 127, also for a file that is there but cannot be executed, where a shell
// would give 126. The error text is compared whole, so a second line of output would fail the test
// too.
TEST(BoardRunner, ACommandThatCannotRunGives127AndOneLine) {
    auto missing = run_on_board({"/nonexistent/program", "arg"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err,
              "simboard: cannot run /nonexistent/program: No such file or directory\n");
    std::string plain_file = fresh_dir("plain") + "/notes.txt";
    std::ofstream(plain_file) << "not a program\n";
    // The mode is set outright instead of being left to the umask: without any execute bit, exec
    // fails with EACCES even for root, so the test gives the same result for each user.
    chmod(plain_file.c_str(), 0644);
    auto not_executable = run_on_board({plain_file});
    EXPECT_EQ(not_executable.status, 127);
    EXPECT_EQ(not_executable.err, "simboard: cannot run " + plain_file + ": Permission denied\n");
}

TEST(BoardRunner, WithoutACommandItShowsTheUsage) {
    auto run = run_on_board({});
    EXPECT_EQ(run.status, 2);
    // The error and the first words of the usage must follow each other directly; the options
    // listed after them may change without touching this test.
    EXPECT_NE(run.err.find("simboard: no command to run (put it after --)\nUsage: simboard run"),
              std::string::npos)
        << run.err;
}

// --cpu N: the board's threads and the command, with all it starts, run on CPU N alone.
TEST(BoardRunner, PinsTheBoardAndTheCommandToTheCpuAsked) {
    // The CPU is chosen from the test's own affinity mask, because a container or a taskset may
    // have withheld some CPUs, CPU 0 among them. Pinning to one outside the permitted set would
    // fail for reasons that have nothing to do with simboard.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = -1;
    // Each permitted CPU replaces the one found before, so the loop ends with the highest: for a
    // mask of 0, 2 and 3 it leaves 3. It stays -1 only for an empty mask.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        cpu = CPU_ISSET(i, &allowed) ? i : cpu;
    }
    // The command's own list, then one line for each thread of the board (its parent).
    const std::string script =
        "grep Cpus_allowed_list /proc/self/status;"
        "for t in /proc/$PPID/task/*; do grep Cpus_allowed_list $t/status; done";
    // $PPID is the process that started the shell, the board, and /proc/PID/task has one directory
    // for each of its threads. The first grep reads its own status through /proc/self, which shows
    // that a child of the command inherits the pinning as well.
    const RunResult run = testing_board::run_program(
        {simboard_path(), "run", "--cpu=" + std::to_string(cpu), "--", "sh", "-c", script});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // The kernel writes this list as ranges, so a thread left free on a four-CPU host would
        // show "0-3" and fail the comparison. Only a list of the one chosen CPU passes.
        EXPECT_EQ(line, "Cpus_allowed_list:\t" + std::to_string(cpu));
    }
    // The loop above passes on no lines at all, so the count makes sure that there was something
    // to compare: one line from the command's grep and at least two from the board's threads.
    EXPECT_GE(count, 3) << "the command and at least the board's main and serving threads";
}

TEST(BoardRunner, ACpuThatIsNotThereIsRefusedBeforeAnythingRuns) {
    // CPU_SETSIZE - 1 is the last number that fits a cpu_set_t, so it can be asked of the kernel,
    // which answers EINVAL on a host without such a CPU. The empty standard output shows that the
    // echo did not run.
    const RunResult run = testing_board::run_program({simboard_path(), "run",
                                                      "--cpu=" + std::to_string(CPU_SETSIZE - 1),
                                                      "--", "sh", "-c", "echo ran"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "simboard: cannot run on CPU " + std::to_string(CPU_SETSIZE - 1) +
                           ": Invalid argument\n");
}

// How a run ends; after each, nothing of the board is left on the host.
struct EndCase {
    const char* name;
    const char* script;  // the command; it makes the file "running" in $1 first
    // When true, the test waits until the command is running and then sends SIGTERM to simboard
    // itself; when false, the command ends the run on its own.
    bool terminate_simboard;
    // The status simboard exits with, by the same rule as for CommandStatus: the command's own, or
    // 128 plus the signal's number.
    int status;
};

class RunEnd : public testing::TestWithParam<EndCase> {};

TEST_P(RunEnd, LeavesNothingBehind) {
    if (host_has_board_paths()) {
        GTEST_SKIP() << "this host has /sys/class/gpio or /dev/i2c-0 of its own";
    }
    const EndCase& c = GetParam();
    // Two directories, kept apart on purpose: the log and the "running" file go to the first, so
    // the second, which simboard gets as its temporary directory, holds only what simboard puts
    // there and can be required to end empty.
    std::string dir = fresh_dir("end");
    std::string tmpdir = fresh_dir("tmpdir");
    std::string script = std::string("touch \"$1/running\"; ") + c.script;
    // After the script, sh takes its next argument as $0 and the one after as $1. The extra "sh"
    // fills $0, so that $1 is the directory in which the script touches "running". The virtual
    // clock is asked for because its file in the temporary directory is one of the things that
    // must be cleaned up.
    Simboard board(
        {"run", "--clock", "virtual", "--log", dir + "/log", "--", "sh", "-c", script, "sh", dir},
        dir, tmpdir);
    ASSERT_GT(board.pid(), 0);
    if (c.terminate_simboard) {
        // A signal sent before the command had started would test another path, the end of a board
        // still being set up. The file "running" is the command's first act, so once it exists the
        // shell is there to be signalled.
        ASSERT_TRUE(board.await([&] { return access((dir + "/running").c_str(), F_OK) == 0; }))
            << board.err();
        // While it runs, the staging directory is gone and the clock's file is there.
        std::vector<std::string> during = entries(tmpdir);
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(during[0].rfind("simclock-", 0), 0u) << during[0];
        // Only simboard gets the signal, not its process group, so the command can end by it only
        // if simboard passes it on.
        kill(board.pid(), SIGTERM);
    }
    EXPECT_EQ(board.wait(), c.status) << board.err();
    // GoogleTest evaluates the streamed message only when the expectation fails, which here means
    // that there is at least one entry; the [0] is therefore not reached for an empty list.
    EXPECT_TRUE(entries(tmpdir).empty()) << entries(tmpdir)[0];
    EXPECT_FALSE(host_has_board_paths());
}

// The first two commands export a line first, so the run ends with a changed board and not with an
// untouched one. The last two end by signals, with 128 + 9 = 137 and 128 + 15 = 143.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnd,
    testing::Values(EndCase{"success", "echo 79 > /sys/class/gpio/export", false, 0},
                    EndCase{"failure", "echo 79 > /sys/class/gpio/export; exit 3", false, 3},
                    EndCase{"command_killed", "kill -KILL $$", false, 128 + SIGKILL},
                    // simboard passes the signal on to the command, then cleans up.
                    EndCase{"simboard_terminated", "read line", true, 128 + SIGTERM}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A temporary directory below /dev, which the board's mounts cover (where i2c-dev goes).
TEST(BoardRunner, RunsWithATemporaryDirectoryBelowDev) {
    // mkdtemp writes the name it chose over the X's, in this same string, which is why the string
    // is not const and why it names the real directory from here on. The access test comes first,
    // so a host without a writable /dev/shm is skipped before anything is made.
    std::string pattern = "/dev/shm/simboard-test.XXXXXX";
    if (access("/dev/shm", W_OK) != 0 || mkdtemp(pattern.data()) == nullptr) {
        GTEST_SKIP() << "this host has no writable /dev/shm";
    }
    std::string dir = fresh_dir("tmpdir-in-dev");
    // The steps are joined by &&, so status 0 means that all of them held: the export made the
    // line's files, the I2C node is there, and the temporary directory can still be reached
    // although the board has put its own things into /dev.
    const std::string script =
        "echo 79 > /sys/class/gpio/export && test -f /sys/class/gpio/gpio79/value && "
        "test -e /dev/i2c-0 && test -d \"$TMPDIR\"";
    Simboard board({"run", "--", "sh", "-c", script}, dir, pattern);
    EXPECT_EQ(board.wait(), 0) << board.err();
    EXPECT_TRUE(entries(pattern).empty()) << entries(pattern)[0];
    // This directory lies outside those that fresh_dir makes, so the test removes it itself.
    fs::remove_all(pattern);
}

// Bad scenario files: "FILE:LINE: problem" from check and from run, which runs nothing.
struct BadScenario {
    const char* name;
    const char* text;
    // Counted from 1, blank lines included, as an editor counts them.
    int line;
    const char* problem;  // the start of the problem text
};

class ScenarioError : public testing::TestWithParam<BadScenario> {};

// The cases keep bare c_str() pointers, so this text and the deep ones below have to be objects
// that live as long as the program. A temporary string in the list of cases would leave its case
// with a dangling pointer.
const std::string kLongKey = "[clock]\n" + std::string(100000, 'k') + " = 1\n";

// A key of `parts` parts, "a.a.a...", each part written as `part`.
std::string dotted_key(int parts, const std::string& part = "a") {
    // Starts from one part and adds the rest, so that no dot stands at either end: dotted_key(3)
    // gives "a.a.a". A count below 1 still gives one part.
    std::string key = part;
    for (int i = 1; i < parts; ++i) {
        key += "." + part;
    }
    return key;
}

// Tables nested by the parts of dotted keys, which the TOML reader makes by recursion: 20,000
// of them overflowed its stack.
const std::string kDeepKey = "[clock]\n\n" + dotted_key(20000) + " = 1\n";
// 300 parts pass the limit of 256 in one header, and the quotes make sure that quoted parts are
// counted like bare ones. In the text after it the header has 200 parts and the key 100, each
// within the limit alone; only their sum of 300 is refused, on the key's line.
const std::string kDeepHeader = "[" + dotted_key(300, "\"x\"") + "]\n";
const std::string kDeepTablesOfAHeaderAndAKey =
    "[" + dotted_key(200) + "]\n" + dotted_key(100, "b") + " = 1\n";
// Only 100 braces are nested, but each table adds a key of three parts, so the depth is about 300.
// Counting brackets alone would let this through. The function is called on the spot so that the
// opening and closing halves grow in one loop and match.
const std::string kDeepInlineTables = "x = " + [] {
    std::string open;
    std::string close;
    for (int i = 0; i < 100; ++i) {
        open += "{a.a.a = ";
        close += "}";
    }
    return open + "1" + close;
}() + "\n";

TEST_P(ScenarioError, NamesTheFileTheLineAndTheProblem) {
    const BadScenario& c = GetParam();
    std::string dir = fresh_dir("bad");
    std::string path = dir + "/board.toml";
    // The stream is a temporary, closed and flushed at the end of this statement, so the whole
    // file is on disk when simboard reads it.
    std::ofstream(path) << c.text;
    std::string expected = "simboard: " + path + ":" + std::to_string(c.line) + ": " + c.problem;

    test_support::ChildResult check = shell(simboard_path() + " check " + path);
    EXPECT_EQ(check.status, 1);
    // rfind with position 0 can match only at the very start, so this asks whether the message
    // begins with the expected text. The case may give only the first words of the problem, which
    // leaves room for details such as the parser's own wording.
    EXPECT_EQ(check.err.rfind(expected, 0), 0u) << check.err;
    // Exactly one line: simboard stops at the first problem and does not list others that follow
    // from it.
    EXPECT_EQ(std::count(check.err.begin(), check.err.end(), '\n'), 1) << check.err;

    std::string marker = dir + "/ran";
    test_support::ChildResult run =
        shell(simboard_path() + " run --scenario " + path + " -- touch " + marker);
    // The same problem gives status 1 from check and 2 from run, while the text must be identical,
    // so both commands have to report scenario problems in the same way.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, check.err);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioError,
    testing::Values(
        BadScenario{"toml_syntax", "[clock]\nmode = \"virtual\"\nread_step_ns = \n", 3,
                    "Error while parsing"},
        BadScenario{"unknown_key", "[clock]\nmode = \"virtual\"\nspeed = 2\n", 3,
                    "unknown key 'speed'"},
        BadScenario{"unknown_table", "[board]\nname = \"x\"\n", 1, "unknown key 'board'"},
        BadScenario{"wrong_type", "[[chip]]\nbase = \"64\"\nngpio = 32\n", 2,
                    "'base' must be an integer"},
        BadScenario{"out_of_range", "[[chip]]\nbase = 0\nngpio = 70000\n", 3,
                    "'ngpio' must be between 1 and 65535"},
        BadScenario{"missing_key", "[[chip]]\nbase = 0\n", 1, "'ngpio' is missing"},
        BadScenario{"unknown_line_model", "[[line]]\nnumber = 5\nmodel = \"nosuch\"\n", 3,
                    "no line model is called 'nosuch'"},
        BadScenario{"unknown_device_model", "\n[[device]]\ntype = \"frob\"\naddress = 1\n", 3,
                    "no device model is called 'frob'"},
        BadScenario{"unknown_adapter", "[i2c]\nadapter = \"spi\"\n", 2,
                    "'adapter' must be \"i2c\" or \"smbus\""},
        BadScenario{"i2c_bus_below_0", "[i2c]\nbus = -1\n", 2,
                    "'bus' must be between 0 and 1048575"},
        // i2c-dev numbers its nodes by minor, 20 bits.
        BadScenario{"i2c_bus_past_the_last_minor", "[i2c]\nbus = 1048576\n", 2,
                    "'bus' must be between 0 and 1048575"},
        BadScenario{"i2c_bus_as_text", "[i2c]\nadapter = \"i2c\"\nbus = \"1\"\n", 3,
                    "'bus' must be an integer"},
        BadScenario{"fault_on_bus_0_of_a_board_of_bus_1",
                    "[i2c]\nbus = 1\n[[fault]]\npath = \"/dev/i2c-0\"\nop = \"read\"\n", 4,
                    "this fault's path is not the adapter's node, which is /dev/i2c-1 ([i2c] bus "
                    "= 1)"},
        BadScenario{"i2c_stub_on_a_plain_adapter",
                    "[[device]]\ntype = \"i2c-stub\"\naddress = 0x48\n", 2,
                    "an i2c-stub chip needs [i2c] adapter = \"smbus\""},
        BadScenario{"line_on_no_chip", "[[chip]]\nbase = 64\nngpio = 32\n[[line]]\nnumber = 5\n", 5,
                    "line 5 is on no chip of the board"},
        BadScenario{"overlapping_chips",
                    "[[chip]]\nbase = 0\nngpio = 32\n\n[[chip]]\nbase = 16\nngpio = 32\n", 5,
                    "this chip's lines overlap those of the chip at base 0"},
        BadScenario{"line_twice", "[[line]]\nnumber = 5\n[[line]]\nnumber = 5\n", 4,
                    "line 5 is described twice"},
        BadScenario{"consumer_of_a_line_not_busy",
                    "[[line]]\nnumber = 5\nbusy = false\nconsumer = \"led0\"\n", 4,
                    "a line with a 'consumer' is busy"},
        BadScenario{"unknown_errno", "[[fault]]\npath = \"/x\"\nerrno = \"ENOPE\"\n", 3,
                    "'errno' names no known error number: ENOPE"},
        BadScenario{"unknown_event", "[[event]]\nat_us = 5\naction = \"explode\"\n", 3,
                    "'action' must be one of"},
        BadScenario{"clock_mode", "[clock]\nmode = \"fast\"\n", 2,
                    "'mode' must be \"real\" or \"virtual\""},
        // Two models on one line, whichever way they are given.
        BadScenario{"level_and_dht12_on_one_line",
                    "[[line]]\nnumber = 79\nmodel = \"level\"\n[[device]]\ntype = \"dht12\"\n"
                    "line = 79\n",
                    6, "line 79 has a model already ('level')"},
        BadScenario{"two_dht12_on_one_line",
                    "[[device]]\ntype = \"dht12\"\n[[device]]\ntype = \"dht12\"\nline = 79\n", 5,
                    "line 79 has a model already ('dht12')"},
        BadScenario{"encoder_over_a_level",
                    "[[line]]\nnumber = 82\nmodel = \"level\"\n[[device]]\n"
                    "type = \"rotary-encoder\"\nclk = 81\ndt = 82\n",
                    7, "line 82 has a model already ('level')"},
        // A problem of one key stands on that key's line, not on the table's.
        BadScenario{"device_line_on_no_chip",
                    "[[chip]]\nbase = 64\nngpio = 32\n[[device]]\ntype = \"dht12\"\n\nline = 5\n",
                    7, "line 5 is on no chip of the board"},
        BadScenario{"change_after_the_period",
                    "[[line]]\nnumber = 79\nmodel = \"waveform\"\n"
                    "changes = [{ at_us = 5000, level = 1 }]\n\nrepeat_us = 2000\n",
                    6, "every change must come before 'repeat_us'"},
        // What an event acts on is checked when the scenario is read.
        BadScenario{"event_on_a_line_on_no_chip",
                    "[[event]]\naction = \"control\"\nline = 500\ncommand = \"press\"\n", 3,
                    "line 500 is on no chip of the board"},
        BadScenario{"event_on_a_line_without_a_model",
                    "[[event]]\naction = \"control\"\n\nline = 79\ncommand = \"press\"\n", 4,
                    "line 79 has no model"},
        BadScenario{"event_at_no_device",
                    "[[event]]\naction = \"control\"\naddress = 0x48\ncommand = \"ain0 code 1\"\n",
                    3, "no device at address 72"},
        BadScenario{"export_event_on_no_chip", "[[event]]\naction = \"export\"\nline = 200\n", 3,
                    "line 200 is on no chip of the board"},
        BadScenario{"deeply_dotted_key", kDeepKey.c_str(), 3,
                    "keys, arrays and inline tables nest at most 256 deep\n"},
        BadScenario{"deeply_dotted_header", kDeepHeader.c_str(), 1,
                    "keys, arrays and inline tables nest at most 256 deep\n"},
        BadScenario{"header_and_key_together_too_deep", kDeepTablesOfAHeaderAndAKey.c_str(), 2,
                    "keys, arrays and inline tables nest at most 256 deep\n"},
        BadScenario{"inline_tables_of_dotted_keys", kDeepInlineTables.c_str(), 1,
                    "keys, arrays and inline tables nest at most 256 deep\n"},
        // Input a model cannot take is refused when the file is read, not only at its time.
        BadScenario{"event_input_the_model_refuses",
                    "[[line]]\nnumber = 79\nmodel = \"level\"\n[[event]]\naction = \"control\"\n"
                    "line = 79\n\ncommand = \"frob\"\n",
                    8,
                    "the model refuses 'frob': a held level takes 'level 0', 'level 1', 'press' "
                    "or 'release'\n"},
        BadScenario{"event_input_a_device_refuses",
                    "[[device]]\ntype = \"pcf8591\"\n[[event]]\nat_us = 100\naction = \"control\"\n"
                    "address = 0x48\ncommand = \"ain7 code 1\"\n",
                    7, "the model refuses 'ain7 code 1': "},
        // A name from the file is cut in the message.
        BadScenario{"long_unknown_key", kLongKey.c_str(), 2,
                    "unknown key 'kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...'\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoardRunner, CheckAcceptsAGoodScenarioSilently) {
    std::string path = fresh_dir("good") + "/board.toml";
    std::ofstream(path) << "[clock]\nmode = \"virtual\"\n[[chip]]\nbase = 64\nngpio = 32\n"
                           "no_edge = [81]\n[[line]]\nnumber = 79\nmodel = \"level\"\nlevel = 1\n"
                           "[[device]]\ntype = \"registers\"\naddress = 0x48\n";
    test_support::ChildResult check = shell(simboard_path() + " check " + path);
    EXPECT_EQ(check.status, 0);
    // Both streams are joined, so one comparison shows that neither of them got any text.
    EXPECT_EQ(check.out + check.err, "");
}

// Only a regular file of at most 16 MiB is read as a scenario; check and run refuse any
// other at once, without waiting on it or reading it whole.
TEST(BoardRunner, AScenarioIsARegularFileOfBoundedSize) {
    std::string dir = fresh_dir("kinds");
    std::string fifo = dir + "/fifo.toml";
    // Opening a FIFO for reading normally waits for a writer, and here none ever comes. A simboard
    // that opened it in the ordinary way would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string big = dir + "/big.toml";
    // One byte more than 16 MiB, 16,777,217 in all. A line of '#' is a valid TOML comment, so
    // nothing but the size can be the reason for refusing it.
    std::ofstream(big) << std::string((16 << 20) + 1, '#');
    struct Kind {
        std::string path;
        std::string problem;
    };
    // These messages name the file without a line number, since no line was read. /dev/zero has no
    // end, so reading it whole before judging it would not finish.
    const Kind kinds[] = {
        {dir, "cannot read the scenario: Is a directory"},
        {fifo, "cannot read the scenario: not a regular file"},
        {"/dev/zero", "cannot read the scenario: not a regular file"},
        {big, "a scenario holds at most 16 MiB"},
        {dir + "/none.toml", "cannot read the scenario: No such file or directory"},
    };
    for (const Kind& kind : kinds) {
        std::string expected = "simboard: " + kind.path + ": " + kind.problem + "\n";
        test_support::ChildResult check = shell(simboard_path() + " check " + kind.path);
        EXPECT_EQ(check.status, 1) << kind.path;
        EXPECT_EQ(check.err, expected);
        test_support::ChildResult run =
            shell(simboard_path() + " run --scenario " + kind.path + " -- true");
        EXPECT_EQ(run.status, 2) << kind.path;
        EXPECT_EQ(run.err, expected);
    }
}

// Chips are checked for overlap against their neighbours only: a board of 100,000 chips is
// read at once, and the one chip that overlaps is named with its neighbour.
TEST(BoardRunner, ManyChipsAreCheckedAgainstTheirNeighbours) {
    std::string path = fresh_dir("chips") + "/board.toml";
    {
        std::ofstream out(path);
        // Given in an order of their own: from the top down, every other one first.
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 99999 - pass; i >= 0; i -= 2) {
                out << "[[chip]]\nbase = " << i * 8 << "\nngpio = 8\n";
            }
        }
        out << "[[chip]]\nbase = 400004\nngpio = 2\n";
    }
    test_support::ChildResult check = shell(simboard_path() + " check " + path);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "simboard: " + path +
                             ":300001: this chip's lines overlap those of the "
                             "chip at base 400000\n");
}

TEST(BoardRunner, TheLogHoldsEveryOperationInTimeOrderOnTheVirtualClock) {
    auto run =
        run_on_board({"sh", "-c",
                      "echo 79 > /sys/class/gpio/export; sleep 5;"
                      "echo out > /sys/class/gpio/gpio79/direction;"
                      "echo 1 > /sys/class/gpio/gpio79/value; cat /sys/class/gpio/gpio79/value;"
                      "echo 79 > /sys/class/gpio/export"});
    EXPECT_EQ(run.out, "1\n");
    ASSERT_FALSE(run.log.empty());
    int64_t last = 0;
    for (const auto& entry : run.log) {
        ASSERT_TRUE(entry.contains("t_ns") && entry.contains("op")) << entry.dump();
        // Equal times are allowed: on the virtual clock several operations can share one instant,
        // and only a step backwards is wrong.
        EXPECT_GE(entry["t_ns"].get<int64_t>(), last) << entry.dump();
        last = entry["t_ns"].get<int64_t>();
    }
    EXPECT_EQ(run.sleeps(), std::vector<int64_t>{5000000000});
    std::vector<std::string> ops;
    for (const auto& entry : run.log) {
        ops.push_back(entry["op"].get<std::string>() +
                      (entry.contains("errno") ? " " + entry["errno"].get<std::string>() : ""));
    }
    EXPECT_EQ(ops,
              (std::vector<std::string>{"open", "write", "sleep", "open", "write", "open", "write",
                                        "open", "read", "read", "open", "write EBUSY", "clock"}));
    EXPECT_EQ(run.log.back()["sleeps"], 1);
    // The refused write is listed as well, with the bytes that the shell tried to write.
    EXPECT_EQ(run.writes("/sys/class/gpio/export"), (std::vector<std::string>{"79\n", "79\n"}));
    // Board time follows the command's sleep: the direction write comes 5 s after export.
    auto direction = run.ops("write", "/sys/class/gpio/gpio79/direction");
    ASSERT_EQ(direction.size(), 1u);
    int64_t export_t = run.ops("write", "/sys/class/gpio/export")[0]["t_ns"].get<int64_t>();
    EXPECT_GE(direction[0]["t_ns"].get<int64_t>() - export_t, 5000000000);
    // The upper bound, 1 ms above the sleep, shows that almost nothing but the sleep moved board
    // time between the two writes; real time spent starting processes must not leak in.
    EXPECT_LT(direction[0]["t_ns"].get<int64_t>() - export_t, 5001000000);
    auto reads = run.ops("read", "/sys/class/gpio/gpio79/value");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]["bytes"], "1\n");
    EXPECT_EQ(reads[0]["level"], 1);
    EXPECT_EQ(reads[1]["bytes"], "");
    // The second read starts after the two bytes "1\n" and gets nothing, which is how cat learns
    // that the file has ended.
    EXPECT_EQ(reads[1]["offset"], 2);
}

TEST(BoardRunner, ValueReadsCostTheBoardTimeTheScenarioSets) {
    RunOptions options;
    options.scenario =
        "[clock]\nvalue_read_cost_ns = 1000000\n[[line]]\nnumber = 79\nexported = true\n";
    auto run = testing_board::probe_on_board(
        "open /sys/class/gpio/gpio79/value r , pread 0 8 , pread 0 8 , open "
        "/sys/class/gpio/gpio79/direction r , pread 0 8",
        options);
    auto values = run.ops("read", "/sys/class/gpio/gpio79/value");
    auto direction = run.ops("read", "/sys/class/gpio/gpio79/direction");
    ASSERT_EQ(values.size(), 2u);
    ASSERT_EQ(direction.size(), 1u);
    int64_t first = values[0]["t_ns"];
    // 1,000,000 ns is the cost set in the scenario. The bound of 1.1 ms on the next line catches a
    // cost charged twice, which would give at least 2 ms.
    EXPECT_GE(values[1]["t_ns"].get<int64_t>() - first, 1000000);
    EXPECT_LT(values[1]["t_ns"].get<int64_t>() - first, 1100000);
    // The direction file is read after both value reads, so it comes at least two costs after the
    // first of them.
    EXPECT_GE(direction[0]["t_ns"].get<int64_t>() - first, 2000000);
}

// A parsed value change dump: the variables and each one's changes in time order.
struct Waveforms {
    std::string timescale;
    std::map<std::string, std::string> names;  // identifier -> reference
    std::map<std::string, std::vector<std::pair<int64_t, char>>> changes;  // by reference
    // The last time in the dump, in nanoseconds, even if no change follows it; -1 if the dump has
    // no time at all.
    int64_t end = -1;
    // The first fault found, or empty for a well-formed dump. Tests look at this before the other
    // fields, which may be incomplete after a fault.
    std::string problem;
};

// Reads the dump as IEEE 1364 section 18 lays it out: declarations "$keyword ... $end",
// then simulation times "#T" and scalar value changes "VALUE ID", blank-separated.
Waveforms parse_vcd(const std::string& text) {
    Waveforms w;
    std::stringstream words(text);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) {
        tokens.push_back(word);
    }
    // Keeps only the first problem, since later ones often follow from it. An index past the last
    // token is reported as "the end", so callers may pass one without checking.
    auto fail = [&](const std::string& why, size_t at) {
        if (w.problem.empty()) {
            w.problem = why + " at '" + (at < tokens.size() ? tokens[at] : "the end") + "'";
        }
    };
    size_t i = 0;
    bool defined = false;
    // Each round takes one declaration, from its keyword to the next $end, and goes on behind it.
    // "$var wire 1 ! gpio79 $end" leaves a body of four words and maps "!" to "gpio79". The loop
    // stops after $enddefinitions, so i then stands at the first word of the value changes.
    while (i < tokens.size() && !defined) {
        const std::string keyword = tokens[i];
        size_t end = i + 1;
        while (end < tokens.size() && tokens[end] != "$end") {
            ++end;
        }
        if (keyword[0] != '$' || end == tokens.size()) {
            fail("a declaration without $end", i);
            return w;
        }
        std::vector<std::string> body(tokens.begin() + static_cast<long>(i) + 1,
                                      tokens.begin() + static_cast<long>(end));
        if (keyword == "$timescale") {
            // The parts are joined without a blank, so "1 us" and "1us" give the same text.
            for (const std::string& part : body) {
                w.timescale += part;
            }
        } else if (keyword == "$var") {
            if (body.size() != 4 || body[0] != "wire" || body[1] != "1") {
                fail("a $var that is not 'wire 1 ID NAME'", i);
            } else {
                w.names[body[2]] = body[3];
            }
        } else if (keyword == "$enddefinitions") {
            defined = true;
        } else if (keyword != "$comment" && keyword != "$scope" && keyword != "$upscope" &&
                   keyword != "$date" && keyword != "$version") {
            fail("an unknown declaration", i);
        }
        i = end + 1;
    }
    if (!defined) {
        fail("no $enddefinitions", i);
    }
    int64_t now = -1;
    // Times are converted to nanoseconds with the dump's own unit, so that dumps of different
    // timescales can be compared: at 1 us, "#1000" becomes 1,000,000.
    const int64_t unit_ns = testing_board::vcd_unit_ns(text);
    for (; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token[0] == '#') {
            int64_t t = std::stoll(token.substr(1)) * unit_ns;
            // Times must rise strictly; an equal one is a fault too. Starting from -1 lets "#0"
            // pass as the first.
            if (t <= now) {
                fail("a time that does not increase", i);
            }
            now = t;
            w.end = t;
        } else if (token == "$dumpvars") {
            if (now != 0) {
                fail("$dumpvars not at #0", i);
            }
        } else if (token == "$end") {
        } else if (std::string("01xz").find(token[0]) != std::string::npos && token.size() > 1) {
            // The first character is the value and all the rest the identifier, which may be
            // longer than one character: "1!" sets the variable "!" to 1.
            auto name = w.names.find(token.substr(1));
            if (name == w.names.end()) {
                fail("a change of an undeclared identifier", i);
            } else if (now < 0) {
                fail("a change before any time", i);
            } else {
                // Filed under the line's name and not its identifier, because another program that
                // rewrites the dump may hand out identifiers of its own.
                w.changes[name->second].emplace_back(now, token[0]);
            }
        } else {
            fail("no value change", i);
        }
    }
    return w;
}

TEST(BoardRunner, TheWaveformDumpIsAValueChangeDumpOfEveryLine) {
    RunOptions options;
    options.want_vcd = true;
    options.scenario =
        "[[line]]\nnumber = 79\nmodel = \"waveform\"\ninitial = 1\n"
        "changes = [ { at_us = 1000, level = 0 }, { at_us = 3000, level = 1 } ]\n";
    auto run = run_on_board({"sh", "-c",
                             "echo 80 > /sys/class/gpio/export;"
                             "echo out > /sys/class/gpio/gpio80/direction; sleep 0.002;"
                             "echo 1 > /sys/class/gpio/gpio80/value; sleep 0.002;"
                             "echo 0 > /sys/class/gpio/gpio80/value; echo 1 > "
                             "/sys/class/gpio/gpio80/value"},
                            options);
    ASSERT_EQ(run.status, 0) << run.err;
    Waveforms w = parse_vcd(run.vcd);
    ASSERT_EQ(w.problem, "") << run.vcd;
    // Whole microseconds, so that sigrok and PulseView open a long run's dump at once.
    EXPECT_EQ(w.timescale, "1us");
    EXPECT_EQ(w.names.size(), 2u);
    using Changes = std::vector<std::pair<int64_t, char>>;
    EXPECT_EQ(w.changes["gpio79"], (Changes{{0, '1'}, {1000000, '0'}, {3000000, '1'}}));
    // The 0 and the 1 written at one instant leave only the 1.
    EXPECT_EQ(w.changes["gpio80"], (Changes{{0, '0'}, {2000000, '1'}}));
    EXPECT_EQ(w.end, 4000000);
}

TEST(BoardRunner, GtkwaveReadsTheSameWaveforms) {
    if (shell("command -v vcd2fst && command -v fst2vcd").status != 0) {
        GTEST_SKIP() << "GTKWave's vcd2fst and fst2vcd are not installed (Debian: gtkwave)";
    }
    RunOptions options;
    options.want_vcd = true;
    options.scenario =
        "[[line]]\nnumber = 120\nmodel = \"waveform\"\ninitial = 1\nrepeat_us = 2000\n"
        "changes = [ { at_us = 500, level = 0 }, { at_us = 1500, level = 1 } ]\n";
    // Enough lines that the identifiers take two characters.
    auto run = run_on_board({"sh", "-c",
                             "cd /sys/class/gpio; for i in $(seq 0 99); do echo $i > export;"
                             "echo high > gpio$i/direction; done; sleep 0.005;"
                             "for i in $(seq 0 2 99); do echo 0 > gpio$i/value; done; sleep 0.001"},
                            options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string dir = fresh_dir("gtkwave");
    std::ofstream(dir + "/board.vcd") << run.vcd;
    // A round trip through GTKWave's own format: if its reader misunderstood or dropped a change,
    // the dump that comes back would differ from the one that went in.
    test_support::ChildResult convert = shell("vcd2fst " + dir + "/board.vcd " + dir +
                                              "/board.fst && fst2vcd " + dir + "/board.fst");
    ASSERT_EQ(convert.status, 0) << convert.err;
    Waveforms ours = parse_vcd(run.vcd);
    Waveforms theirs = parse_vcd(convert.out);
    ASSERT_EQ(ours.problem, "");
    ASSERT_EQ(theirs.problem, "") << convert.out;
    EXPECT_EQ(ours.names.size(), 101u);
    EXPECT_EQ(theirs.changes, ours.changes);
    // The run lasts 5 + 1 = 6 ms, so after the level at 0 there are changes at 0.5, 1.5, 2.5, 3.5,
    // 4.5 and 5.5 ms: seven in all.
    EXPECT_EQ(ours.changes["gpio120"].size(), 7u);  // 1 at 0, then by turns every 1 ms from 0.5 ms
}

// sigrok, and PulseView with it, turns a dump into a sample for every step of its timescale:
// the relay's whole run, 23 s of board time, must come through it whole (with nanosecond
// steps it made 23 thousand million samples and did not end).
TEST(BoardRunner, SigrokReadsALongRunsDumpWhole) {
    if (shell("command -v sigrok-cli").status != 0) {
        GTEST_SKIP() << "sigrok-cli is not installed (Debian: sigrok-cli)";
    }
    RunOptions options;
    options.want_vcd = true;
    options.scenario = "[clock]\nmode = \"virtual\"\n";
    auto run = run_on_board({testing_board::gpio_demo_path(), "-s", "relay"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string dir = fresh_dir("sigrok");
    std::ofstream(dir + "/relay.vcd") << run.vcd;
    test_support::ChildResult convert =
        shell("sigrok-cli -I vcd -i " + dir + "/relay.vcd -O vcd -o " + dir +
              "/sigrok.vcd >/dev/null && grep -v '^META ' " + dir + "/sigrok.vcd");
    // (sigrok-cli 0.5 puts a line of its own, "META samplerate: ...", before the dump.)
    ASSERT_EQ(convert.status, 0) << convert.err;
    Waveforms ours = parse_vcd(run.vcd);
    Waveforms theirs = parse_vcd(convert.out);
    ASSERT_EQ(ours.problem, "");
    ASSERT_EQ(theirs.problem, "") << convert.out;
    // sigrok has no unknown level: compare from the first write on.
    auto after_0 = [](std::vector<std::pair<int64_t, char>> changes) {
        // Drops the entries at time 0, where the two dumps may differ by an unknown level, and
        // leaves the later changes as they are.
        std::erase_if(changes, [](const auto& change) { return change.first == 0; });
        return changes;
    };
    std::vector<std::pair<int64_t, char>> expected;
    // One change for each second from 3 to 22, to 1 at the odd seconds and to 0 at the even ones:
    // twenty in all. Both dumps are held to this list and not only to each other, so a fault
    // common to both would show.
    for (int64_t second = 3; second < 23; ++second) {
        expected.emplace_back(second * 1000000000, second % 2 == 1 ? '1' : '0');
    }
    EXPECT_EQ(after_0(ours.changes["gpio79"]), expected);
    EXPECT_EQ(after_0(theirs.changes["gpio79"]), expected);
}

// Repeating waveforms: the dump shows the model's levels, each period starting again at the
// initial one, whether or not a read saw them; the reads see the same levels.
struct WaveformCase {
    const char* name;
    const char* model;                              // the waveform's keys
    std::vector<std::pair<int64_t, int>> expected;  // the changes before 7 ms, in us
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const WaveformCase& c, std::ostream* out) {
    *out << c.name;
}

class WaveformDump : public testing::TestWithParam<WaveformCase> {};

TEST_P(WaveformDump, ShowsTheLevelsOfEveryPeriod) {
    const WaveformCase& c = GetParam();
    RunOptions options;
    options.want_vcd = true;
    options.scenario =
        std::string("[[line]]\nnumber = 79\nexported = true\nmodel = \"waveform\"\n") + c.model;
    std::vector<std::pair<int64_t, int>> expected;
    for (const auto& [at_us, level] : c.expected) {
        expected.emplace_back(at_us * 1000, level);
    }
    // The level in force at time t, from the last change at or before it, or -1 before the first.
    // A read at the very instant of a change counts as seeing the new level. The list must be in
    // time order, since a later match replaces an earlier one.
    auto level_at = [](const std::vector<std::pair<int64_t, int>>& changes, int64_t t) {
        int found = -1;
        for (const auto& [at, level] : changes) {
            if (at <= t) {
                found = level;
            }
        }
        return found;
    };
    // The runs end at 7 ms or a little later, and a change right at the end may or may not get
    // into the dump. Cutting at 7 ms makes both runs comparable with the one list.
    auto before_7_ms = [](std::vector<std::pair<int64_t, int>> changes) {
        std::erase_if(changes, [](const auto& change) { return change.first >= 7000000; });
        return changes;
    };

    // No read at all: the dump alone.
    auto unread = run_on_board({"sleep", "0.007"}, options);
    ASSERT_EQ(unread.status, 0) << unread.err;
    EXPECT_EQ(before_7_ms(testing_board::vcd_changes(unread.vcd, "gpio79")), expected);

    // A read every 250 us of board time.
    auto read = run_on_board({"sh", "-c",
                              "for i in $(seq 28); do cat /sys/class/gpio/gpio79/value; "
                              "sleep 0.00025; done > /dev/null"},
                             options);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(before_7_ms(testing_board::vcd_changes(read.vcd, "gpio79")), expected);
    auto reads = read.ops("read", "/sys/class/gpio/gpio79/value");
    // Each cat also makes a read that finds the end of the file, and its entry has no level.
    // Without these, exactly one read remains for each of the 28 rounds.
    std::erase_if(reads, [](const auto& entry) { return !entry.contains("level"); });
    ASSERT_EQ(reads.size(), 28u);
    for (const auto& entry : reads) {
        int64_t t = entry["t_ns"];
        // The expected list stops at 7 ms, so a read after that has nothing to be compared with.
        if (t < 7000000) {
            EXPECT_EQ(entry["level"].get<int>(), level_at(expected, t)) << "at " << t << " ns";
        }
    }
}

// A change is listed only where the level differs from the one before. In the first case each
// period ends at 1, so its restart at 2000 falls back to 0. In the second the change at 0 hides
// the initial 1, and the restart at 3000 meets a level already 0, so nothing is listed there. The
// third returns to its initial level by itself and shows no change at a restart.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveformDump,
    testing::Values(
        WaveformCase{
            "ends_away_from_initial",
            "initial = 0\nrepeat_us = 2000\nchanges = [ { at_us = 500, level = 1 } ]\n",
            {{0, 0}, {500, 1}, {2000, 0}, {2500, 1}, {4000, 0}, {4500, 1}, {6000, 0}, {6500, 1}}},
        WaveformCase{"changes_at_the_period_start",
                     "initial = 1\nrepeat_us = 3000\n"
                     "changes = [ { at_us = 0, level = 0 }, { at_us = 1000, level = 1 }, "
                     "{ at_us = 2000, level = 0 } ]\n",
                     {{0, 0}, {1000, 1}, {2000, 0}, {4000, 1}, {5000, 0}}},
        WaveformCase{
            "ends_at_initial",
            "initial = 1\nrepeat_us = 2000\n"
            "changes = [ { at_us = 500, level = 0 }, { at_us = 1500, level = 1 } ]\n",
            {{0, 1}, {500, 0}, {1500, 1}, {2500, 0}, {3500, 1}, {4500, 0}, {5500, 1}, {6500, 0}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoardRunner, TheControlSocketChangesAModelWhileTheCommandRuns) {
    std::string socket = fresh_dir("control") + "/board.sock";
    RunOptions options;
    options.clock = "real";
    options.control = socket;
    options.timeout_s = 60;
    options.scenario = "[[line]]\nnumber = 79\nexported = true\nmodel = \"level\"\nlevel = 0\n";
    RunResult run;
    // run_on_board returns only when the command has ended, and the command ends only after the
    // input sent below, so the board needs a thread of its own. That thread writes run, which must
    // not be read before the join.
    std::thread board([&] {
        run = run_on_board({"sh", "-c",
                            "while [ \"$(cat /sys/class/gpio/gpio79/value)\" = 0 ]; do :; done;"
                            "echo seen"},
                           options);
    });
    std::string control = simboard_path() + " control " + socket;
    // Ready once the board answers on its socket.
    bool ready = false;
    // The socket appears some time after the thread starts, so failed attempts are expected at
    // first. 30,000 rounds with 1 ms between them give the board at least 30 s before the test
    // gives up.
    for (int i = 0; i < 30000 && !ready; ++i) {
        ready = shell(control + " time").status == 0;
        if (!ready) {
            usleep(1000);
        }
    }
    test_support::ChildResult refused = shell(control + " line 80 level 1");
    test_support::ChildResult taken = shell(control + " line 79 level 1");
    // Comes before the first ASSERT, because an ASSERT returns from the test, and destroying a
    // thread that has not been joined ends the whole program.
    board.join();
    ASSERT_TRUE(ready);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "error: line 80 has no model\n");
    EXPECT_EQ(taken.status, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "seen\n");
    auto events = run.ops("event");
    // Just the two line commands. The "time" requests that waited for the board leave no event in
    // the log.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["action"], "line 80 level 1");
    EXPECT_EQ(events[0]["error"], "line 80 has no model");
    EXPECT_EQ(events[1]["action"], "line 79 level 1");
    EXPECT_EQ(events[1]["line"], 79);
    EXPECT_FALSE(events[1].contains("error"));
    // The first read after the input shows the new level.
    auto reads = run.ops("read", "/sys/class/gpio/gpio79/value");
    ASSERT_GE(reads.size(), 2u);
    // The log ends with the two reads of the last cat: its text, then the empty read at the end of
    // the file. The one before the last is therefore the read that ended the loop.
    EXPECT_EQ(reads[reads.size() - 2]["level"], 1);
    EXPECT_GE(reads[reads.size() - 2]["t_ns"], events[1]["t_ns"]);
    EXPECT_NE(access(socket.c_str(), F_OK), 0) << "the socket is removed at the end";
}

// The clock's file and the log are the board's user's alone, and handed to the command open:
// a command that changes to another user (setpriv, su) keeps the virtual clock and its
// sleeps are logged. One that lost the descriptor cannot open the file: it is ended with the
// reason rather than left on the real clock unseen.
TEST(BoardRunner, ACommandAsAnotherUserKeepsTheVirtualClock) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change to the unprivileged user 65534";
    }
    if (shell("setpriv --version").status != 0) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};
    RunOptions options;
    options.clock = "virtual";
    std::vector<std::string> command = as_nobody;
    command.insert(command.end(), {"sleep", "600"});
    auto run = run_on_board(command, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The 600 s are board time. Had the sleep gone to the real clock, the log would hold no such
    // entry.
    EXPECT_EQ(run.sleeps(), std::vector<int64_t>{600'000'000'000}) << "not on board time";

    command = as_nobody;
    // env removes the variable through which the command is told of its open descriptor, so it has
    // to open the clock's file by name. As user 65534 it may not, since the file is root's with
    // mode 0600.
    command.insert(command.end(), {"env", "-u", "SIMCLOCK_FILE_FD", "sleep", "600"});
    run = run_on_board(command, options);
    EXPECT_EQ(run.status, 126);
    EXPECT_TRUE(run.err.starts_with("simclock: the virtual clock's file ")) << run.err;
    // The start and the rest of the message are checked apart because the file's path stands
    // between them and differs from run to run.
    EXPECT_NE(run.err.find("(uid 65534): Permission denied (the file is uid 0's, mode 0600); a "
                           "command that changes its user cannot keep the virtual clock: run it "
                           "as the user who runs the board, or with --clock=real\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.sleeps().empty());
}

TEST(BoardRunner, RunsForAUserWithoutPrivileges) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change to the unprivileged user 65534";
    }
    if (shell("setpriv --version").status != 0) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    // Root can see a program that others cannot: one directory closed to user 65534 on the way is
    // enough. The second test is therefore made as that user.
    if (access(simboard_path().c_str(), X_OK) != 0 ||
        shell("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + simboard_path())
                .status != 0) {
        GTEST_SKIP() << "user 65534 cannot reach " << simboard_path();
    }
    // Many hosts keep /dev/fuse for root alone (mode 0600); then no user but root can mount.
    if (shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'exec 3<>/dev/fuse'")
            .status != 0) {
        GTEST_SKIP() << "user 65534 may not open /dev/fuse on this host";
    }
    std::string dir = fresh_dir("nobody");
    // The log is created by user 65534, who needs write permission in a directory that root has
    // made. For the directory above it, 0711 lets that user pass through without listing what else
    // is there.
    chmod(dir.c_str(), 0777);
    // The scratch directory is private to root; the user needs a way into its own folder.
    chmod(scratch_dir().c_str(), 0711);
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + simboard_path() +
                          " run --log " + dir +
                          "/log -- sh -c '"
                          "echo 79 > /sys/class/gpio/export; cat /sys/class/gpio/gpio79/value'";
    test_support::ChildResult run = shell(command);
    // Whether the host permits unprivileged namespaces shows only when simboard tries, so this
    // skip comes after the run. It looks for that one message, so that other failures with status
    // 1 still fail the test.
    if (run.status == 1 &&
        run.err.rfind("simboard: cannot make a private mount namespace", 0) == 0) {
        GTEST_SKIP() << "unprivileged user namespaces are not allowed here: " << run.err;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0\n");
    // The log is JSON, so the newline that echo writes stands there as a backslash and an n, which
    // the doubled backslash here matches.
    EXPECT_NE(read_file(dir + "/log").find("\"bytes\":\"79\\n\""), std::string::npos);
}

// A pipeline on the board ends as it would on a board: the writer dies of SIGPIPE once the
// reader is gone, whatever the board's own process does with that signal.
TEST(BoardRunner, CommandStartsWithSigpipeAsSimboardGotIt) {
    // An ignored signal stays ignored across fork and exec. If whatever started the tests had
    // SIGPIPE ignored, simboard would inherit that and rightly pass it on, so the test sets the
    // default first.
    std::signal(SIGPIPE, SIG_DFL);
    RunOptions options;
    options.clock = "real";
    options.timeout_s = 30;
    RunResult run = run_on_board(
        {"sh", "-c", "yes | head -n 2; sed -n 's/^SigIgn:\\t//p' /proc/self/status"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    // Two lines of "y" from head, then the mask that sed reads from its own status. sed is a child
    // of the shell and so has the ignored signals that the shell was started with.
    ASSERT_EQ(lines.size(), 3U) << run.out;
    EXPECT_EQ(lines[0], "y");
    EXPECT_EQ(lines[1], "y");
    const unsigned long long ignored = std::stoull(lines[2], nullptr, 16);
    // In the mask signal n is bit n - 1, so SIGPIPE, 13, is bit 12 or 0x1000. The other bits are
    // not looked at.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << "SIGPIPE is ignored: " << lines[2];
    // With SIGPIPE ignored, yes would get EPIPE from its write and complain on standard error
    // instead of dying silently.
    EXPECT_EQ(run.err, "");
}

}  // namespace
