// SPDX-License-Identifier: MIT
// simboard under faults, as a person or a script meets them: signals that a command ignores,
// outputs that cannot be written, simboard killed at any moment. Whatever happens, the run
// loses nothing without saying so and leaves nothing behind but what it was asked to write.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_host.h"
#include "board_run.h"
#include "child.h"
#include "exec_words.h"
#include "files.h"

using test_support::eventually;
using test_support::read_file;
using testing_board::fresh_dir;
using testing_board::Simboard;
using testing_board::simboard_path;

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// What every surviving end leaves: a whole dump, the log whole (under the virtual clock with
// its closing line of the clock's totals), no socket, nothing in TMPDIR.
void expect_a_whole_end(const Simboard& board, const std::string& out, bool virtual_clock) {
    std::string vcd = read_file(out + "/board.vcd");
    EXPECT_NE(vcd.find("$enddefinitions $end\n"), std::string::npos) << vcd;
    EXPECT_EQ(vcd.back(), '\n');
    std::string log = read_file(out + "/log.jsonl");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_EQ(nlohmann::json::parse(last, nullptr, false).value("op", ""),
              virtual_clock ? "clock" : "event")
        << last;
    EXPECT_FALSE(exists(out + "/board.sock"));
    EXPECT_TRUE(entries(board.tmpdir).empty()) << entries(board.tmpdir)[0];
}

std::vector<std::string> run_args(const std::string& out, const std::string& clock) {
    return {"run",
            "--clock",
            clock,
            "--log",
            out + "/log.jsonl",
            "--vcd",
            out + "/board.vcd",
            "--control",
            out + "/board.sock",
            "--"};
}

// Ctrl-C on a program that runs a shell through system(), which has SIGINT ignored in the
// program meanwhile: the shell gets it too, and the program stops as on a console.
TEST(Signals, AnInterruptReachesTheShellsOfAProgram) {
    std::string out = fresh_dir("out");
    std::vector<std::string> args = run_args(out, "virtual");
    args.insert(args.end(), {testing_board::gpio_demo_path(), "-s", "passivebuzzer"});
    Simboard board(args);
    // Running once the buzzer's line is written to.
    ASSERT_TRUE(board.await([&] {
        return read_file(out + "/log.jsonl").find("gpio79/value") != std::string::npos;
    })) << board.err();
    kill(board.pid(), SIGINT);
    EXPECT_EQ(board.wait(), 128 + SIGINT) << board.err();
    expect_a_whole_end(board, out, true);
}

// A command that does not stop on the signal: a second one, or the grace period after a
// SIGTERM or SIGHUP, kills it, and the run still ends whole.
struct Stubborn {
    const char* name;
    int signal_number;
    bool second;  // a second signal once the command took the first; else the grace period
    const char* told;
};

void PrintTo(const Stubborn& c, std::ostream* out) {
    *out << c.name;
}

class StubbornCommand : public testing::TestWithParam<Stubborn> {};

TEST_P(StubbornCommand, IsKilled) {
    const Stubborn& c = GetParam();
    std::string out = fresh_dir("out");
    std::vector<std::string> args = run_args(out, "real");
    // The command notes each signal and goes on; a process it started goes on as well. An
    // event makes the log's last line.
    std::string script = "trap 'touch \"$1/took\"' " + std::to_string(c.signal_number) +
                         "; sleep 1000 & " + simboard_path() +
                         " control \"$1/board.sock\" export 79 &&"
                         " touch \"$1/running\"; while :; do sleep 0.01; done";
    args.insert(args.end(), {"sh", "-c", script, "sh", out});
    Simboard board(args);
    ASSERT_TRUE(board.await([&] { return exists(out + "/running"); })) << board.err();
    kill(board.pid(), c.signal_number);
    ASSERT_TRUE(board.await([&] { return exists(out + "/took"); })) << board.err();
    if (c.second) {
        kill(board.pid(), c.signal_number);
    }
    EXPECT_EQ(board.wait(), 128 + SIGKILL) << board.err();
    // After what the shell says of its children killed by the signal.
    EXPECT_TRUE(board.err().ends_with(std::string("simboard: ") + c.told + "\n")) << board.err();
    expect_a_whole_end(board, out, false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StubbornCommand,
    testing::Values(
        Stubborn{"second_interrupt", SIGINT, true, "a second stop signal: the command is killed"},
        Stubborn{"second_quit", SIGQUIT, true, "a second stop signal: the command is killed"},
        Stubborn{"terminate_then_grace", SIGTERM, false,
                 "the command did not end within 5 s of the signal: it is killed"},
        Stubborn{"hang_up_then_grace", SIGHUP, false,
                 "the command did not end within 5 s of the signal: it is killed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// simboard killed outright, at moments from its very start to the command's run: the
// command goes with it, and its watchdog takes away the clock's file and the socket.
class KilledBoard : public testing::TestWithParam<int> {};

TEST_P(KilledBoard, LeavesNothingBehind) {
    std::string out = fresh_dir("out");
    std::vector<std::string> args = run_args(out, "virtual");
    args.insert(args.end(), {"sh", "-c", "touch \"$1/running\"; read line", "sh", out});
    Simboard board(args);
    if (GetParam() < 0) {
        ASSERT_TRUE(board.await([&] { return exists(out + "/running"); })) << board.err();
    } else {
        usleep(static_cast<useconds_t>(GetParam()) * 1000);
    }
    kill(board.pid(), SIGKILL);
    EXPECT_EQ(board.wait(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return entries(board.tmpdir).empty(); }))
        << entries(board.tmpdir)[0];
    EXPECT_TRUE(eventually([&] { return !exists(out + "/board.sock"); }));
}

// Milliseconds after the start; -1: once the command runs.
INSTANTIATE_TEST_SUITE_P(Moments, KilledBoard, testing::Values(0, 1, 2, 5, 10, 20, 50, -1),
                         [](const auto& param_info) {
                             return param_info.param < 0
                                        ? std::string("running")
                                        : "after_" + std::to_string(param_info.param) + "_ms";
                         });

// Outputs that cannot be written are found before the command runs, or said at the end with
// a non-zero status that keeps the command's own in the message.
struct OutputCase {
    const char* name;
    const char* option;  // --log or --vcd
    const char* path;    // "OUT/..." is in the test's directory
    const char* script;
    int status;
    bool ran;
    const char* told;  // the whole standard error, OUT replaced
};

void PrintTo(const OutputCase& c, std::ostream* out) {
    *out << c.name;
}

class Outputs : public testing::TestWithParam<OutputCase> {};

TEST_P(Outputs, AreCheckedAndTold) {
    const OutputCase& c = GetParam();
    std::string out = fresh_dir("out");
    auto expand = [&](std::string text) {
        for (size_t at = text.find("OUT"); at != std::string::npos; at = text.find("OUT")) {
            text.replace(at, 3, out);
        }
        return text;
    };
    std::vector<std::string> args = {
        "run",
        "--clock",
        "virtual",
        c.option,
        expand(c.path),
        "--",
        "sh",
        "-c",
        std::string("touch \"$1/ran\"; echo 79 > /sys/class/gpio/export; ") + c.script,
        "sh",
        out};
    Simboard board(args);
    EXPECT_EQ(board.wait(), c.status);
    EXPECT_EQ(board.err(), expand(c.told));
    EXPECT_EQ(exists(out + "/ran"), c.ran);
    EXPECT_TRUE(entries(board.tmpdir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Outputs,
    testing::Values(
        OutputCase{"log_on_a_full_device", "--log", "/dev/full", "exit 0", 1, true,
                   "simboard: cannot write the log /dev/full: No space left on device (the "
                   "command ended with status 0)\n"},
        OutputCase{"log_on_a_full_device_after_a_failure", "--log", "/dev/full", "exit 3", 3, true,
                   "simboard: cannot write the log /dev/full: No space left on device (the "
                   "command ended with status 3)\n"},
        OutputCase{"dump_on_a_full_device", "--vcd", "/dev/full", "exit 0", 1, true,
                   "simboard: cannot write the waveforms /dev/full: No space left on device "
                   "(the command ended with status 0)\n"},
        OutputCase{"log_in_no_directory", "--log", "OUT/none/log.jsonl", "exit 0", 1, false,
                   "simboard: cannot write the log OUT/none/log.jsonl: No such file or "
                   "directory\n"},
        OutputCase{"dump_in_no_directory", "--vcd", "OUT/none/board.vcd", "exit 0", 1, false,
                   "simboard: cannot write the waveforms OUT/none/board.vcd: No such file or "
                   "directory\n"},
        OutputCase{"dump_in_the_boards_directory", "--vcd", "/sys/class/gpio/board.vcd", "exit 0",
                   1, false,
                   "simboard: cannot write the waveforms /sys/class/gpio/board.vcd: "
                   "/sys/class/gpio is the board's in the command's namespace\n"},
        OutputCase{"log_at_the_adapter", "--log", "/dev/i2c-0", "exit 0", 1, false,
                   "simboard: cannot write the log /dev/i2c-0: /dev/i2c-0 is the board's in the "
                   "command's namespace\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A log that was there keeps what it held until the board is set up; one the run made is
// gone again when the run cannot start.
TEST(Outputs, TheLogIsEmptiedOnlyOnceTheBoardIsSetUp) {
    std::string out = fresh_dir("out");
    std::string kept = out + "/kept.jsonl";
    std::ofstream(kept) << "an earlier run\n";
    std::string made = out + "/made.jsonl";
    for (const std::string& log : {kept, made}) {
        Simboard failed({"run", "--log", log, "--vcd", out + "/none/board.vcd", "--", "true"});
        EXPECT_EQ(failed.wait(), 1) << failed.err();
    }
    EXPECT_EQ(read_file(kept), "an earlier run\n");
    EXPECT_FALSE(exists(made));

    Simboard board({"run", "--clock", "virtual", "--log", kept, "--", "sh", "-c",
                    "echo 79 > /sys/class/gpio/export"});
    EXPECT_EQ(board.wait(), 0) << board.err();
    std::string log = read_file(kept);
    EXPECT_EQ(log.find("an earlier run"), std::string::npos) << log;
    EXPECT_NE(log.find("\"op\":\"clock\""), std::string::npos) << log;
}

// A file system that fills up in mid-run: the log ends with the last entry that went in
// whole, and the run says so.
TEST(Outputs, AFullFileSystemEndsTheLogAtAWholeEntryAndIsTold) {
    if (std::string problem = testing_board::mount_namespace_problem(); !problem.empty()) {
        GTEST_SKIP() << problem;
    }
    std::string unshare = geteuid() == 0
                              ? "unshare --mount --propagation private"
                              : "unshare --user --map-root-user --mount --propagation private";
    if (testing_board::run_program({"/bin/sh", "-c", unshare + " true"}).status != 0) {
        GTEST_SKIP() << "cannot make a mount namespace with unshare (util-linux) here";
    }
    std::string dir = fresh_dir("full");
    fs::create_directories(dir + "/small");
    // A 4 KiB file system, in a namespace of the test's own, for the log; a copy of the log
    // comes out before the namespace goes.
    std::ofstream(dir + "/run.sh")
        << "mount -t tmpfs -o size=4k simboard-test \"$1/small\" || exit 99\n"
        << simboard_path() << " run --clock virtual --log \"$1/small/log.jsonl\" -- sh -c "
        << "'for i in $(seq 100); do echo 79 > /sys/class/gpio/export;"
        << " echo 79 > /sys/class/gpio/unexport; done'\n"
        << "status=$?\ncp \"$1/small/log.jsonl\" \"$1/log.jsonl\"\nexit $status\n";
    testing_board::RunResult run =
        testing_board::run_program({"/bin/sh", "-c", unshare + " sh \"$0/run.sh\" \"$0\"", dir});
    if (run.status == 99 || run.err.find("/dev/fuse") != std::string::npos) {
        GTEST_SKIP() << "no tmpfs or no board in a namespace of the test's own: " << run.err;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "simboard: cannot write the log " + dir +
                           "/small/log.jsonl: No space left on device (the command ended with "
                           "status 0)\n");
    std::string log = read_file(dir + "/log.jsonl");
    ASSERT_FALSE(log.empty());
    EXPECT_LE(log.size(), 4096u);
    EXPECT_EQ(log.back(), '\n');
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
}

// At a terminal the command has the terminal, as a shell's job has it: it reads what is
// typed, and Ctrl-C reaches all of it from the terminal itself.
TEST(Terminal, TheCommandReadsItAndCtrlCStopsIt) {
    std::vector<std::string> words = {
        simboard_path(),
        "run",
        "--clock",
        "real",
        "--",
        "sh",
        "-c",
        "read line; echo \"got $line\"; while :; do sleep 0.01; done"};
    std::vector<std::string> environment = testing_board::board_environment();
    std::vector<char*> argv = exec_words::pointers(words);
    std::vector<char*> envp = exec_words::pointers(environment);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // What the terminal shows, read until `wanted` appears or 60 s have passed.
    std::string shown;
    // One look at the terminal for up to 100 ms; false once it reads as closed.
    auto show = [&] {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            return true;
        }
        char chunk[512];
        ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) {
            usleep(100000);
            return false;
        }
        shown.append(chunk, static_cast<size_t>(n));
        return true;
    };
    auto show_until = [&](const std::string& wanted) {
        for (int i = 0; i < 600 && shown.find(wanted) == std::string::npos && show(); ++i) {
        }
        return shown.find(wanted) != std::string::npos;
    };
    ASSERT_EQ(write(master, "hello\n", 6), 6);
    EXPECT_TRUE(show_until("got hello")) << shown;
    ASSERT_EQ(write(master, "\x03", 1), 1);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        show();
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    EXPECT_TRUE(ended) << shown;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << shown;
}

}  // namespace
