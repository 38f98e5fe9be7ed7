// SPDX-License-Identifier: MIT
// The served shell (`simboard run --shell=served`): the value-write, export and unexport
// commands that programs hand to the shell, by system() (sysprobe's steps) or by a spawn of
// /bin/sh -c (the product's calls), are done by the preloaded library itself. Each case
// runs the same commands both ways and asks for the same output, standard error, exit status,
// status words and event log; the served run's log adds one entry for each command served.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board_run.h"
#include "child.h"

using testing_board::call_on_board;
using testing_board::probe_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

// Served commands reproduce dash; where /bin/sh is another shell the library leaves them to it.
std::string shell_problem() {
    char target[PATH_MAX];
    if (realpath("/bin/sh", target) == nullptr ||
        std::filesystem::path(target).filename() != "dash") {
        return "/bin/sh is not dash here, so no command is served";
    }
    return "";
}

struct ShellCase {
    const char* name;
    const char* scenario;
    // modcall's calls ("," between them), or sysprobe's steps when `probe` is set.
    std::vector<std::string> calls;
    bool probe;
    // The commands the served run serves, in order.
    std::vector<std::string> served;
};

void PrintTo(const ShellCase& shell_case, std::ostream* os) {
    *os << shell_case.name;
}

const char* const kOutput79 = "[[line]]\nnumber = 79\nexported = true\ndirection = \"out\"\n";

std::string export_of(int line) {
    return "echo " + std::to_string(line) + " > /sys/class/gpio/export";
}
std::string unexport_of(int line) {
    return "echo " + std::to_string(line) + " > /sys/class/gpio/unexport";
}
std::string value_write(int value, int line) {
    return "echo " + std::to_string(value) + " > /sys/class/gpio/gpio" + std::to_string(line) +
           "/value";
}

const ShellCase kCases[] = {
    {"GoodCommands",
     "",
     {"gpio_init", "79", "2", "1", ",", "set_value", "79", "1", ",", "set_value", "79", "0", ",",
      "set_value", "79", "-5", ",", "gpio_release", "79"},
     false,
     {export_of(79), value_write(1, 79), value_write(0, 79), value_write(-5, 79), unexport_of(79)}},
    {"MissingValueFileAndUnexportOfALineNotExported",
     "",
     {"set_value", "80", "1", ",", "gpio_release", "80"},
     false,
     {value_write(1, 80), unexport_of(80)}},
    {"ExportOfABusyLine",
     "[[line]]\nnumber = 79\nbusy = true\n",
     {"gpio_init", "79", "2", "1", ",", "set_value", "79", "1"},
     false,
     {export_of(79), value_write(1, 79)}},
    {"ExportOfALineOnNoChip",
     "",
     {"gpio_init", "500", "2", "1", ",", "gpio_release", "500"},
     false,
     {export_of(500), unexport_of(500)}},
    {"ValueFileThatMayNotBeOpened",
     "[[line]]\nnumber = 79\nexported = true\ndirection = \"out\"\n"
     "[[fault]]\npath = \"/sys/class/gpio/gpio79/value\"\nop = \"open\"\nerrno = \"EACCES\"\n",
     {"set_value", "79", "1", ",", "set_value", "79", "0"},
     false,
     {value_write(1, 79), value_write(0, 79)}},
    {"ReadOnlyTree",
     "[permissions]\nreadonly = true\n[[line]]\nnumber = 80\nexported = true\n"
     "direction = \"out\"\n",
     {"gpio_init", "79", "2", "1", ",", "set_value", "80", "1", ",", "gpio_release", "80"},
     false,
     {export_of(79), value_write(1, 80), unexport_of(80)}},
    {"ValueOfAnInput",
     "[[line]]\nnumber = 79\nexported = true\ndirection = \"in\"\n",
     {"set_value", "79", "1"},
     false,
     {value_write(1, 79)}},
    {"WriteThatFails",
     "[[line]]\nnumber = 79\nexported = true\ndirection = \"out\"\n"
     "[[fault]]\npath = \"/sys/class/gpio/gpio79/value\"\nop = \"write\"\nerrno = \"EIO\"\n"
     "count = 1\n",
     {"set_value", "79", "1", ",", "set_value", "79", "0"},
     false,
     {value_write(1, 79), value_write(0, 79)}},
    // dash tries an open and a write again when a signal interrupted it.
    {"InterruptedOpenAndWriteAreTriedAgain",
     "[[line]]\nnumber = 79\nexported = true\ndirection = \"out\"\n"
     "[[fault]]\npath = \"/sys/class/gpio/gpio79/value\"\nop = \"open\"\nerrno = \"EINTR\"\n"
     "count = 2\n"
     "[[fault]]\npath = \"/sys/class/gpio/gpio79/value\"\nop = \"write\"\nerrno = \"EINTR\"\n"
     "count = 1\n",
     {"set_value", "79", "1"},
     false,
     {value_write(1, 79)}},
    // Only the exact forms are served: any other text goes to the real shell.
    {"OtherCommandsGoToTheShell",
     kOutput79,
     {"system echo\\x201\\x20>\\x20/sys/class/gpio/gpio79/value",
      "system echo\\x201\\x20>/sys/class/gpio/gpio79/value",
      "system echo\\x2001\\x20>\\x20/sys/class/gpio/gpio79/value",
      "system echo\\x201\\x20>\\x20/sys/class/gpio/gpio79/value\\x20",
      "system echo\\x201\\x20>\\x20/sys/class/gpio/gpio79/direction",
      "system echo\\x2099999999999\\x20>\\x20/sys/class/gpio/export", "system exit\\x203",
      "system kill\\x20-INT\\x20$$"},
     true,
     {value_write(1, 79)}},
    // system() ignores SIGINT while the shell runs, which drops one that was pending.
    {"StopSignalPendingBeforehandIsDropped",
     kOutput79,
     {"block SIGINT", "raise SIGINT", "system echo\\x201\\x20>\\x20/sys/class/gpio/gpio79/value",
      "unblock SIGINT", "touch /dev/null"},
     true,
     {value_write(1, 79)}},
};

// The log with the served commands' entries taken out and the process ids left out.
std::vector<nlohmann::json> without_served(const std::vector<nlohmann::json>& log) {
    std::vector<nlohmann::json> rest;
    for (nlohmann::json entry : log) {
        if (entry.value("op", "") == "shell") {
            continue;
        }
        entry.erase("pid");
        rest.push_back(std::move(entry));
    }
    return rest;
}

std::vector<std::string> served_commands(const RunResult& run) {
    std::vector<std::string> commands;
    for (const nlohmann::json& entry : run.ops("shell")) {
        commands.push_back(entry.value("command", ""));
    }
    return commands;
}

RunResult run_with_shell(const ShellCase& shell_case, const std::string& shell) {
    RunOptions options;
    options.scenario = shell_case.scenario;
    options.shell = shell;
    if (shell_case.probe) {
        std::string steps;
        for (const std::string& step : shell_case.calls) {
            steps += (steps.empty() ? "" : " , ") + step;
        }
        return probe_on_board(steps, options);
    }
    return call_on_board(shell_case.calls, options);
}

class ServedShell : public testing::TestWithParam<ShellCase> {};

TEST_P(ServedShell, DoesWhatTheShellDoes) {
    if (const std::string problem = shell_problem(); !problem.empty()) {
        GTEST_SKIP() << problem;
    }
    const ShellCase& shell_case = GetParam();
    const RunResult real = run_with_shell(shell_case, "real");
    const RunResult served = run_with_shell(shell_case, "served");
    EXPECT_EQ(served.status, real.status);
    EXPECT_EQ(served.out, real.out);
    EXPECT_EQ(served.err, real.err);
    EXPECT_EQ(without_served(served.log), without_served(real.log));
    EXPECT_EQ(served_commands(served), shell_case.served);
    EXPECT_EQ(served_commands(real), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ServedShell, testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// dash's own words, which the served commands repeat: the runs above compare them with dash,
// this shows them.
TEST(ServedShell, ComplainsInDashsWords) {
    if (const std::string problem = shell_problem(); !problem.empty()) {
        GTEST_SKIP() << problem;
    }
    RunOptions options;
    options.shell = "served";
    options.scenario = "[[line]]\nnumber = 79\nexported = true\ndirection = \"in\"\n";
    const RunResult run = probe_on_board(
        "system echo\\x201\\x20>\\x20/sys/class/gpio/gpio80/value , "
        "system echo\\x201\\x20>\\x20/sys/class/gpio/gpio79/value , "
        "system echo\\x2079\\x20>\\x20/sys/class/gpio/export , "
        "system echo\\x2079\\x20>\\x20/sys/class/gpio/unexport",
        options);
    EXPECT_EQ(run.out, "system 512\nsystem 256\nsystem 256\nsystem 0\n");
    EXPECT_EQ(run.err,
              "sh: 1: cannot create /sys/class/gpio/gpio80/value: Directory nonexistent\n"
              "sh: 1: echo: echo: I/O error\n"
              "sh: 1: echo: echo: I/O error\n");
    EXPECT_EQ(run.ops("shell").size(), 4U);
}

TEST(ServedShell, NeedsTheVirtualClock) {
    RunOptions options;
    options.shell = "served";
    options.clock = "real";
    const RunResult run = testing_board::run_on_board({"true"}, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--shell=served needs the virtual clock"), std::string::npos) << run.err;
}

// ---- A stop from the terminal while a write waits for the board ------------------------------

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code no_tasks;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", no_tasks)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) {
            children.push_back(child);
            for (pid_t grandchild : children_of(child)) {
                children.push_back(grandchild);
            }
        }
    }
    return children;
}

std::string waits_in(pid_t pid) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    wchan >> where;
    return where;
}

// The board is stopped (SIGSTOP), so the write of the command waits for it in the kernel;
// SIGINT then reaches the program and everything it started, as from a terminal.
void stop_during_a_write(const std::string& shell, const std::string& scratch) {
    const std::string ready = scratch + "/ready-" + shell;
    const std::string go = scratch + "/go-" + shell;
    const std::vector<std::string> argv = {testing_board::simboard_path(),
                                           "run",
                                           "--clock=virtual",
                                           "--shell=" + shell,
                                           "--scenario=" + scratch + "/board.toml",
                                           "--",
                                           testing_board::sysprobe_path(),
                                           "touch",
                                           ready,
                                           ",",
                                           "await",
                                           go,
                                           ",",
                                           "system",
                                           "echo\\x201\\x20>\\x20/sys/class/gpio/gpio79/value",
                                           ",",
                                           "touch",
                                           "/dev/null"};
    test_support::ChildOptions options;
    options.environment = testing_board::board_environment();
    options.deadline = std::chrono::seconds(60);
    test_support::Child board(argv, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ASSERT_EQ(test_support::await_while_running([&] { return std::filesystem::exists(ready); },
                                                board, std::chrono::seconds(30)),
              test_support::Awaited::kHeld)
        << board.wait().err;
    kill(board.pid(), SIGSTOP);
    std::ofstream(go).close();
    std::vector<pid_t> stopped;
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        stopped = children_of(board.pid());
        for (pid_t pid : stopped) {
            waiting = waiting || waits_in(pid) == "request_wait_answer";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (pid_t pid : stopped) {
        kill(pid, SIGINT);
    }
    kill(board.pid(), SIGCONT);
    const test_support::ChildResult result = board.wait();
    if (!waiting) {
        GTEST_SKIP() << "this kernel does not show a process waiting for FUSE in /proc/PID/wchan";
    }
    // The shell died of SIGINT; the program, which system() had ignore it, goes on.
    EXPECT_EQ(result.status, 0) << shell << ": " << result.err;
    EXPECT_EQ(result.out, "touch 0\nawait 0\nsystem 2\ntouch 0\n") << shell;
}

TEST(ServedShell, StopSignalDuringAWriteEndsTheShellAsItWould) {
    if (const std::string problem = shell_problem(); !problem.empty()) {
        GTEST_SKIP() << problem;
    }
    const std::string scratch = testing_board::scratch_dir();
    std::ofstream(scratch + "/board.toml") << kOutput79;
    for (const char* shell : {"real", "served"}) {
        stop_during_a_write(shell, scratch);
    }
}

}  // namespace
