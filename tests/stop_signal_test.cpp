// SPDX-License-Identifier: MIT
// gpio_demo stopped mid-run, as Ctrl-C at a terminal stops it: the signal goes to its whole
// process group (the program and the shell it may be waiting for). One signal is enough: the
// output line ends at 0, standard output (a file here) is flushed, and the status is the
// signal's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"
#include "files.h"

using testing_board::gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::started_command;

namespace {

using test_support::read_file;

// Starts the command in a process group of its own with its output in a file, waits until
// line 79 has been driven to 1, freezes the group, sends the signal to the group (or only to
// the shell the program waits for), lets it go on, and reports the status and the line's
// level. The shell's builtin read polls the line without starting a process, so the signal
// lands within the first writes of the sequence. A background job starts with SIGINT and
// SIGQUIT ignored, as a shell without job control leaves them; env gives them back their
// default action, as a terminal's foreground job has it.
constexpr const char* kStopScript = R"(target=$1; signal=$2; out=$3; shift 3
ulimit -c 0  # SIGQUIT's default action would leave a core file
setsid env --default-signal=INT,QUIT "$@" >"$out" 2>"$out.err" &
pid=$!
# A program that has ended (a zombie, or reaped) drives nothing any more: the script goes on at
# once, and the test fails on what it shows instead of waiting out the run's deadline.
ended() {
    { read state </proc/$pid/stat; } 2>/dev/null || return 0
    case "$state" in *") Z "*) return 0 ;; esac
    return 1
}
level=
until [ "$level" = 1 ] || ended; do { read level </sys/class/gpio/gpio79/value; } 2>/dev/null; done
kill -s STOP -- -$pid
if [ "$target" = shell ]; then
    # A shell the STOP has frozen: one that is ending or ended would not take the signal.
    shell=
    while [ -z "$shell" ] && ! ended; do
        kill -s CONT -- -$pid
        kill -s STOP -- -$pid
        children=
        read children </proc/$pid/task/$pid/children
        for child in $children; do
            read state </proc/$child/stat
            case "$state" in *") T "*) shell=$child ;; esac
        done
    done
    kill -s $signal $shell
else
    kill -s $signal -- -$pid
fi
kill -s CONT -- -$pid
wait $pid
echo "status $?"
read level </sys/class/gpio/gpio79/value
echo "level $level"
)";

struct StopCase {
    const char* name;
    std::string device;
    std::string clock;
    std::string signal;
    std::string target;  // "group": as from a terminal; "shell": only the shell of a write
    int status;
    std::string shell = "real";  // "served": the board's library does the writes (no shell)
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopSignal : public testing::TestWithParam<StopCase> {};

std::string relay_output(int cycles) {
    std::string out =
        "optarg is relay, kavrel_case: relay \ntest the device begins in 3 seconds.\n";
    for (int i = 0; i < cycles; ++i) {
        out += "the device relay is active.\n";
    }
    return out;
}

TEST_P(StopSignal, EndsWithTheOutputAtZeroAndTheOutputFlushed) {
    const StopCase& c = GetParam();
    static int serial = 0;
    const std::string out_path =
        testing_board::scratch_dir() + "/stopped-" + std::to_string(serial++) + ".out";
    RunOptions options;
    options.clock = c.clock;
    options.shell = c.shell;
    options.timeout_s = 60;
    std::vector<std::string> command = {"sh",     "-c",     kStopScript, "stop",
                                        c.target, c.signal, out_path};
    for (const std::string& word : started_command({gpio_demo_path(), "-s", c.device})) {
        command.push_back(word);
    }
    RunResult run = run_on_board(command, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "status " + std::to_string(c.status) + "\nlevel 0\n");

    // Whole lines, as many as were printed before the signal (the routine may stop before its
    // first): nothing lost in a buffer.
    const std::string out = read_file(out_path);
    if (c.device == "relay") {
        const size_t printed = testing_board::count_lines(out, "the device relay is active.");
        EXPECT_LT(printed, 10U) << "the run was not stopped";
        EXPECT_EQ(out, relay_output(static_cast<int>(printed)));
    } else {
        EXPECT_EQ(out, "optarg is " + c.device + ", kavrel_case: " + c.device +
                           " \ntest the device begins in 3 seconds.\n");
    }
    std::string err = read_file(out_path + ".err");
    // qemu-user tells of a guest that a core-dumping signal ended, as a kernel does not.
    const std::string emulator_note = "qemu: uncaught target signal ";
    while (testing_board::testing_other_build() && err.starts_with(emulator_note)) {
        err.erase(0, err.find('\n') + 1);
    }
    EXPECT_EQ(err, "");

    // The last store to the line is the stop's 0, and the program touched nothing after it.
    const auto writes = run.writes("/sys/class/gpio/gpio79/value");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopSignal,
    testing::Values(
        StopCase{"RelayInterruptedVirtualClock", "relay", "virtual", "INT", "group", 130},
        StopCase{"RelayInterruptedRealClock", "relay", "real", "INT", "group", 130},
        StopCase{"PassiveBuzzerInterruptedVirtualClock", "passivebuzzer", "virtual", "INT", "group",
                 130},
        StopCase{"PassiveBuzzerInterruptedRealClock", "passivebuzzer", "real", "INT", "group", 130},
        StopCase{"PassiveBuzzerShellInterrupted", "passivebuzzer", "virtual", "INT", "shell", 130},
        StopCase{"PassiveBuzzerShellQuit", "passivebuzzer", "virtual", "QUIT", "shell", 131},
        StopCase{"PassiveBuzzerInterruptedServedShell", "passivebuzzer", "virtual", "INT", "group",
                 130, "served"},
        StopCase{"RelayTerminated", "relay", "virtual", "TERM", "group", 143},
        StopCase{"RelayHungUp", "relay", "virtual", "HUP", "group", 129}),
    [](const testing::TestParamInfo<StopCase>& test_case) { return test_case.param.name; });

// A signal in the announcement's pause: nothing was set up, the two lines are out.
TEST(StopSignal, DuringTheAnnouncementPauseEndsBeforeAnyLineIsTouched) {
    const std::string out_path = testing_board::scratch_dir() + "/stopped-in-pause.out";
    RunOptions options;
    options.clock = "real";
    const std::string script =
        "setsid env --default-signal=INT \"$@\" >\"$0\" & pid=$!; sleep 1; "
        "kill -s INT -- -$pid; wait $pid; echo \"status $?\"";
    std::vector<std::string> command = {"sh", "-c", script, out_path};
    for (const std::string& word : started_command({gpio_demo_path(), "-s", "relay"})) {
        command.push_back(word);
    }
    RunResult run = run_on_board(command, options);
    EXPECT_EQ(run.out, "status 130\n") << run.err;
    EXPECT_EQ(read_file(out_path), relay_output(0));
    EXPECT_TRUE(run.ops("write", "/sys/class/gpio/export").empty());
}

// A stop after a failed set-up: the summary, with its count of the shell's repeated
// complaint, is the last word, as at the end of a whole run.
TEST(StopSignal, AfterAFailedSetUpEndsWithTheSummary) {
    const std::string out_path = testing_board::scratch_dir() + "/stopped-after-failure.out";
    RunOptions options;
    options.scenario = "[[chip]]\nbase = 0\nngpio = 79\n";  // line 79 is on no chip
    const std::string script =
        "setsid env --default-signal=INT \"$@\" >\"$0\" 2>\"$0.err\" & pid=$!; "
        "until grep -q 'line 79:' \"$0.err\" 2>/dev/null; do :; done; kill -s INT -- -$pid; wait "
        "$pid; echo \"status $?\"";
    std::vector<std::string> command = {"sh", "-c", script, out_path};
    for (const std::string& word : started_command({gpio_demo_path(), "-s", "passivebuzzer"})) {
        command.push_back(word);
    }
    RunResult run = run_on_board(command, options);
    EXPECT_EQ(run.out, "status 130\n") << run.err;
    std::vector<std::string> lines;
    const std::string err = read_file(out_path + ".err");
    for (size_t start = 0; start < err.size();) {
        const size_t end = err.find('\n', start);
        lines.push_back(err.substr(start, end - start));
        start = end == std::string::npos ? err.size() : end + 1;
    }
    ASSERT_GE(lines.size(), 3U) << err;
    EXPECT_EQ(lines[0], "sh: 1: echo: echo: I/O error");  // the export's shell
    EXPECT_TRUE(lines[1].starts_with("gpio_demo: line 79: on no GPIO chip")) << err;
    // The signal may come before the first write or after a few.
    EXPECT_TRUE(
        lines.back().starts_with("gpio_demo: the test did not pass: line 79: set-up failed"))
        << err;
}

}  // namespace
