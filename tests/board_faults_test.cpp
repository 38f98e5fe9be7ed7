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

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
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
// command goes with it, and its watchdog takes away the clock's file and the socket, and the
// name the socket was made at: only the outputs asked for stay, and what the command made.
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
    auto left_in = [](const std::string& dir, const std::vector<std::string>& asked) {
        std::vector<std::string> names = entries(dir);
        std::erase_if(names, [&](const std::string& name) {
            return std::find(asked.begin(), asked.end(), name) != asked.end();
        });
        return names;
    };
    const std::vector<std::string> outputs = {"log.jsonl", "board.vcd", "running"};
    EXPECT_TRUE(eventually([&] { return left_in(board.tmpdir, {}).empty(); }))
        << testing::PrintToString(left_in(board.tmpdir, {}));
    EXPECT_TRUE(eventually([&] { return left_in(out, outputs).empty(); }))
        << testing::PrintToString(left_in(out, outputs));
}

// Milliseconds after the start; -1: once the command runs.
INSTANTIATE_TEST_SUITE_P(Moments, KilledBoard, testing::Values(0, 1, 2, 5, 10, 20, 50, -1),
                         [](const auto& param_info) {
                             return param_info.param < 0
                                        ? std::string("running")
                                        : "after_" + std::to_string(param_info.param) + "_ms";
                         });

// Whether the process is stopped (by a signal, not traced).
bool stopped(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t state = stat.rfind(") ");
    return state != std::string::npos && stat.compare(state + 2, 1, "T") == 0;
}

// simboard stopped right after each name it gives a file as it starts (STOP_AFTER_MAKING),
// and killed there, until one run reaches the command: every moment leaves only the outputs
// asked for. The moments include those right after the socket's names and the clock file's.
TEST(KilledWhileMakingItsFiles, LeavesNothingBehindRightAfterAnyName) {
    std::vector<std::string> seen;  // what stood in the two directories at the stops
    for (int making = 1;; ++making) {
        ASSERT_LE(making, 100) << "no run of 100 reached the command";
        std::string out = fresh_dir("out");
        std::vector<std::string> args = run_args(out, "virtual");
        args.insert(args.end(), {"sh", "-c", "touch \"$1/running\"; read line", "sh", out});
        Simboard board(args, {std::string("LD_PRELOAD=") + STOP_AFTER_MAKING_LIB,
                              "STOP_AFTER_MAKING=" + std::to_string(making)});
        ASSERT_TRUE(board.await([&] { return stopped(board.pid()) || exists(out + "/running"); }))
            << board.err();
        const bool reached_the_command = !stopped(board.pid());
        for (const std::string& dir : {out, board.tmpdir}) {
            for (const std::string& name : entries(dir)) {
                seen.push_back(name.substr(0, name.find('-')));
            }
        }
        kill(board.pid(), SIGKILL);
        EXPECT_EQ(board.wait(), 128 + SIGKILL);
        auto left = [&] {
            std::vector<std::string> names = entries(out);
            std::erase_if(names, [](const std::string& name) {
                return name == "log.jsonl" || name == "board.vcd" || name == "running";
            });
            const std::vector<std::string> temporary = entries(board.tmpdir);
            names.insert(names.end(), temporary.begin(), temporary.end());
            return names;
        };
        EXPECT_TRUE(eventually([&] { return left().empty(); }))
            << "killed after name " << making << ": " << testing::PrintToString(left());
        if (reached_the_command) {
            break;
        }
    }
    for (const char* name : {"board.sock", ".simboard", "simclock"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
    }
}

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

// An output that is the scenario, the other output (by its name, or by a hard link), or a
// file that names one of them is refused before anything runs, with 2: nothing in it is lost.
TEST(Outputs, AnOutputThatIsTheScenarioOrTheOtherOutputIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> options;  // OUT for the directory
        const char* told;                  // after "simboard: cannot write "
    };
    const Case cases[] = {
        {"log_is_the_scenario",
         {"--scenario", "OUT/board.toml", "--log", "OUT/board.toml"},
         "the log OUT/board.toml: it is the scenario OUT/board.toml"},
        {"dump_is_the_scenario",
         {"--scenario", "OUT/board.toml", "--vcd", "OUT/./board.toml"},
         "the waveforms OUT/./board.toml: it is the scenario OUT/board.toml"},
        {"dump_is_the_log",
         {"--log", "OUT/kept", "--vcd", "OUT/kept"},
         "the waveforms OUT/kept: it is the log OUT/kept"},
        {"dump_is_a_link_to_the_log",
         {"--log", "OUT/kept", "--vcd", "OUT/hard"},
         "the waveforms OUT/hard: it is the log OUT/kept"},
        {"both_new",
         {"--log", "OUT/new", "--vcd", "OUT/new"},
         "the waveforms OUT/new: it is the log OUT/new"},
    };
    const std::string scenario = "[clock]\nmode = \"virtual\"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = fresh_dir("apart");
        auto expand = [&](std::string text) {
            for (size_t at = text.find("OUT"); at != std::string::npos; at = text.find("OUT")) {
                text.replace(at, 3, out);
            }
            return text;
        };
        std::ofstream(out + "/board.toml") << scenario;
        std::ofstream(out + "/kept") << "an earlier run\n";
        ASSERT_EQ(link((out + "/kept").c_str(), (out + "/hard").c_str()), 0);
        std::vector<std::string> args = {"run"};
        for (const std::string& option : c.options) {
            args.push_back(expand(option));
        }
        args.insert(args.end(), {"--", "touch", out + "/ran"});
        Simboard board(args);
        EXPECT_EQ(board.wait(), 2);
        EXPECT_EQ(board.err(), "simboard: cannot write " + expand(c.told) + "\n");
        EXPECT_FALSE(exists(out + "/ran"));
        EXPECT_EQ(read_file(out + "/board.toml"), scenario);
        EXPECT_EQ(read_file(out + "/kept"), "an earlier run\n");
        EXPECT_FALSE(exists(out + "/new"));
        EXPECT_TRUE(entries(board.tmpdir).empty());
    }
}

// A board's outputs are its own for the whole run: a second board named to write them is
// refused, with 2, and the first one's entries and dump stay whole.
TEST(Outputs, ASecondBoardOnTheSameOutputIsRefused) {
    std::string out = fresh_dir("second");
    const std::string script =
        "echo 79 > /sys/class/gpio/export; touch \"$0/ran\";"
        " while [ ! -e \"$0/stop\" ]; do sleep 0.01; done";
    Simboard first({"run", "--clock", "virtual", "--log", out + "/log.jsonl", "--vcd",
                    out + "/board.vcd", "--", "sh", "-c", script, out});
    ASSERT_TRUE(first.await([&] { return exists(out + "/ran"); })) << first.err();
    for (const char* option : {"--log", "--vcd"}) {
        const std::string path =
            out + (std::string(option) == "--log" ? "/log.jsonl" : "/board.vcd");
        Simboard second({"run", option, path, "--", "touch", out + "/second-ran"});
        EXPECT_EQ(second.wait(), 2);
        EXPECT_EQ(second.err(),
                  std::string("simboard: cannot write ") +
                      (std::string(option) == "--log" ? "the log " : "the waveforms ") + path +
                      ": another board is writing it\n");
        EXPECT_FALSE(exists(out + "/second-ran"));
    }
    std::ofstream(out + "/stop") << "";
    EXPECT_EQ(first.wait(), 0) << first.err();
    std::string log = read_file(out + "/log.jsonl");
    EXPECT_NE(log.find("\"bytes\":\"79\\n\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"op\":\"clock\""), std::string::npos) << log;
    EXPECT_NE(read_file(out + "/board.vcd").find("$enddefinitions $end"), std::string::npos);
}

// A symbolic link is followed only where no other user could have put it or could aim it
// elsewhere: one that another user owns, or one in another user's directory, is refused and
// its target left alone; root's own link in root's directory is followed.
TEST(Outputs, ALinkAnotherUserCouldAimIsNotFollowed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a link and a directory to another user needs root";
    }
    const uid_t other = 65534;  // nobody
    std::string out = fresh_dir("links");
    std::string target = out + "/target";
    std::ofstream(target) << "the other user's choice\n";
    fs::create_directories(out + "/theirs");
    ASSERT_EQ(chown((out + "/theirs").c_str(), other, other), 0);
    struct Case {
        std::string link;
        uid_t owner;
    };
    const Case refused[] = {{out + "/their-link", other}, {out + "/theirs/root-link", 0}};
    for (const Case& c : refused) {
        ASSERT_EQ(symlink(target.c_str(), c.link.c_str()), 0);
        ASSERT_EQ(lchown(c.link.c_str(), c.owner, c.owner), 0);
        Simboard board({"run", "--log", c.link, "--", "touch", out + "/ran"});
        EXPECT_EQ(board.wait(), 2);
        EXPECT_EQ(board.err(), "simboard: cannot write the log " + c.link +
                                   ": it is a symbolic link that another user owns or could "
                                   "replace; name the file itself\n");
        EXPECT_FALSE(exists(out + "/ran"));
        EXPECT_EQ(read_file(target), "the other user's choice\n");
    }
    std::string own = out + "/own-link";
    ASSERT_EQ(symlink(target.c_str(), own.c_str()), 0);
    Simboard board({"run", "--clock", "virtual", "--log", own, "--", "true"});
    EXPECT_EQ(board.wait(), 0) << board.err();
    EXPECT_NE(read_file(target).find("\"op\":\"clock\""), std::string::npos);
}

// Runs `script` (sh; $1 is dir, with a tmpfs of `size` mounted at $1/small) in a mount
// namespace of the test's own. Where the host allows none, or the tmpfs or the board cannot
// be made there, the run is not made and `skip` says why.
testing_board::RunResult run_beside_a_small_file_system(const std::string& dir,
                                                        const std::string& size,
                                                        const std::string& script,
                                                        std::string& skip) {
    skip = testing_board::mount_namespace_problem();
    if (!skip.empty()) {
        return {};
    }
    std::string unshare = geteuid() == 0
                              ? "unshare --mount --propagation private"
                              : "unshare --user --map-root-user --mount --propagation private";
    if (testing_board::run_program({"/bin/sh", "-c", unshare + " true"}).status != 0) {
        skip = "cannot make a mount namespace with unshare (util-linux) here";
        return {};
    }
    fs::create_directories(dir + "/small");
    std::ofstream(dir + "/run.sh")
        << "mount -t tmpfs -o size=" << size << " simboard-test \"$1/small\" || exit 99\n"
        << script;
    testing_board::RunResult run =
        testing_board::run_program({"/bin/sh", "-c", unshare + " sh \"$0/run.sh\" \"$0\"", dir});
    if (run.status == 99 || run.err.find("/dev/fuse") != std::string::npos) {
        skip = "no tmpfs or no board in a namespace of the test's own: " + run.err;
    }
    return run;
}

// A file system that fills up in mid-run: the log ends with the last entry that went in
// whole, and the run says so.
TEST(Outputs, AFullFileSystemEndsTheLogAtAWholeEntryAndIsTold) {
    std::string dir = fresh_dir("full");
    // A 4 KiB file system for the log; a copy of the log comes out before the namespace goes.
    std::string skip;
    testing_board::RunResult run = run_beside_a_small_file_system(
        dir, "4k",
        simboard_path() + " run --clock virtual --log \"$1/small/log.jsonl\" -- sh -c " +
            "'for i in $(seq 100); do echo 79 > /sys/class/gpio/export;" +
            " echo 79 > /sys/class/gpio/unexport; done'\n" +
            "status=$?\ncp \"$1/small/log.jsonl\" \"$1/log.jsonl\"\nexit $status\n",
        skip);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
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

// A stop signal while the dump is being made, after the command ended: the dump ends with
// what was written, whole lines in time order, and the run says where it ended.
TEST(Outputs, AStopSignalEndsTheDumpWithWhatWasWritten) {
    std::string out = fresh_dir("stopdump");
    // A thousand changes a millisecond, for a minute of board time: minutes of dump.
    std::string changes;
    for (int i = 0; i < 1000; ++i) {
        changes += std::string(i == 0 ? "" : ", ") + "{ at_us = " + std::to_string(i) +
                   ", level = " + std::to_string(i % 2 == 0 ? 1 : 0) + " }";
    }
    std::ofstream(out + "/board.toml") << "[[line]]\nnumber = 79\nmodel = \"waveform\"\n"
                                       << "repeat_us = 1000\nchanges = [" << changes << "]\n";
    Simboard board({"run", "--clock", "virtual", "--scenario", out + "/board.toml", "--vcd",
                    out + "/board.vcd", "--", "sh", "-c", "sleep 60; echo $$ > \"$0/ended\"", out});
    // Once the command is gone (a signal before would end it instead), signals until simboard
    // ends: one that comes before the dump begins is not for the dump, the next one is.
    ASSERT_TRUE(board.await([&] { return !read_file(out + "/ended").empty(); })) << board.err();
    const std::string command = "/proc/" + std::to_string(std::stoi(read_file(out + "/ended")));
    ASSERT_TRUE(board.await([&] { return !exists(command); })) << board.err();
    // Not reaped by the look, so that the pid stays simboard's until the wait below.
    auto ended = [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(board.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid != 0;
    };
    for (int i = 0; i < 6000 && !ended(); ++i) {
        kill(board.pid(), SIGINT);
        usleep(10000);
    }
    EXPECT_EQ(board.wait(), 1);
    std::string told = board.err();
    std::smatch at;
    ASSERT_TRUE(std::regex_match(told, at,
                                 std::regex("simboard: the waveforms " + out +
                                            "/board.vcd end at board time ([0-9]+) ns: SIGINT came "
                                            "while they were written \\(the command ended with "
                                            "status 0\\)\n")))
        << told;
    const int64_t end = std::stoll(at[1]);
    EXPECT_LT(end, 60000000000);
    std::string vcd = read_file(out + "/board.vcd");
    ASSERT_FALSE(vcd.empty());
    EXPECT_EQ(vcd.back(), '\n');
    std::istringstream lines(vcd);
    int64_t last = -1;
    bool body = false;
    for (std::string line; std::getline(lines, line);) {
        body = body || line == "$enddefinitions $end";
        if (body && line.starts_with("#")) {
            const int64_t t = std::stoll(line.substr(1));
            EXPECT_GT(t, last) << line;
            last = t;
        }
    }
    EXPECT_EQ(last, end);
    EXPECT_TRUE(entries(board.tmpdir).empty());
}

// A TMPDIR with no room left for the virtual clock's file: the run says so, as for any fault
// of TMPDIR, and leaves nothing behind (neither the clock's file nor the log it made).
TEST(Outputs, AFullTemporaryDirectoryIsToldAndLeavesNothing) {
    std::string dir = fresh_dir("fulltmp");
    // A 64 KiB TMPDIR, filled up; what is left in it is listed before the namespace goes.
    std::string skip;
    testing_board::RunResult run = run_beside_a_small_file_system(
        dir, "64k",
        "dd if=/dev/zero of=\"$1/small/filler\" bs=4k 2>/dev/null\nTMPDIR=\"$1/small\" " +
            simboard_path() + " run --clock virtual --log \"$1/log.jsonl\" -- touch \"$1/ran\"\n" +
            "status=$?\nls \"$1/small\" > \"$1/left\"\nexit $status\n",
        skip);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "simboard: cannot make the virtual clock: No space left on device\n");
    EXPECT_EQ(read_file(dir + "/left"), "filler\n");
    EXPECT_FALSE(exists(dir + "/log.jsonl"));
    EXPECT_FALSE(exists(dir + "/ran"));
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
