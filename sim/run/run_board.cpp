// SPDX-License-Identifier: MIT
// A run in named steps: the scenario, the log, the clock, the namespace, the board and its
// mounts, the control socket, the live view, the command, the end.
#include "run_board.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/fuse_fs.h"
#include "board/scenario.h"
#include "clock/simclock_host.h"
#include "command.h"
#include "control_socket.h"
#include "mounts.h"
#include "view/view_server.h"

extern char** environ;

namespace simboard {
namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "simboard: %s\n", what.c_str());
    return 1;
}

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// The board's time: the virtual clock shared with the command, or real time.
struct RunClock {
    std::shared_ptr<simclock::VirtualClock> shared;  // null in real time
    std::shared_ptr<simclock::BoardClock> board;
    std::string preload;
};

bool make_clock(const std::string& mode, int64_t read_step_ns, RunClock& clock,
                std::string& error) {
    if (mode != "virtual") {
        clock.board = std::make_shared<simclock::RealClock>();
        return true;
    }
    clock.preload = simclock::preload_library();
    if (clock.preload.empty()) {
        error = "cannot find libsimclock.so for the virtual clock";
        return false;
    }
    std::error_code failure;
    clock.shared =
        simclock::VirtualClock::create_temporary(static_cast<uint64_t>(read_step_ns), failure);
    if (!clock.shared) {
        error = "cannot make the virtual clock: " + failure.message();
        return false;
    }
    clock.board = clock.shared;
    return true;
}

// The board, its serving threads and the command (with all it starts) on one CPU: set
// before any thread is made, so that every one inherits it.
bool pin_to_cpu(int cpu, std::string& error) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        error = "cannot run on CPU " + std::to_string(cpu) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// simboard's environment, with what the virtual clock and the served shell need.
std::vector<std::string> command_environment(const RunClock& clock, const std::string& log_path,
                                             bool served_shell) {
    std::vector<std::string> environment;
    if (clock.shared) {
        environment =
            simclock::clock_environment(environ, clock.preload, clock.shared->path(), log_path);
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
    }
    // Only this run says whether its shell commands are served, not one it was started from.
    const std::string shell_variable = std::string(simclock::kShellEnv) + "=";
    std::erase_if(environment,
                  [&](const std::string& entry) { return entry.starts_with(shell_variable); });
    if (served_shell) {
        environment.push_back(shell_variable + simclock::kShellServed);
    }
    return environment;
}

// The run's totals, so that a test can count clock reads, which have no entry each.
void log_clock_totals(int log_fd, const simclock::VirtualClock& clock) {
    if (log_fd < 0) {
        return;
    }
    std::string totals = "{\"t_ns\":" + std::to_string(clock.now_ns()) +
                         ",\"op\":\"clock\",\"reads\":" + std::to_string(clock.clock_reads()) +
                         ",\"sleeps\":" + std::to_string(clock.sleeps()) + "}\n";
    (void)!::write(log_fd, totals.data(), totals.size());
}

// A failure once the board serves: the board's threads wait on it, so the run ends without
// unwinding, as it does after the command.
[[noreturn]] void abandon(const std::string& error, const RunClock& clock) {
    if (clock.shared) {
        unlink(clock.shared->path().c_str());
    }
    fail(error);
    fflush(nullptr);
    _exit(1);
}

// Holds the command until a page is open; false when a signal came first.
bool wait_for_page(ViewServer& view, Command& command, const RunClock& clock) {
    command.catch_signals();
    std::fprintf(stderr, "simboard: the command starts when the page is open\n");
    if (view.wait_for_viewer([] { return Command::caught_signal() != 0; })) {
        return true;
    }
    if (clock.shared) {
        unlink(clock.shared->path().c_str());
    }
    return false;
}

// The page keeps showing the run as it ended, for as long as the person looks: until a stop
// signal, though not the Ctrl-C that ended the command; a second one ends the view.
void serve_the_end(const ViewServer& view, int exit_status) {
    if (Command::caught_signal() == SIGINT) {
        Command::forget_signal();
    }
    std::fprintf(stderr,
                 "simboard: the command ended with status %d; the live view stays at %s until "
                 "Ctrl-C\n",
                 exit_status, view.url().c_str());
    while (Command::caught_signal() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int run_board(const RunOptions& options) {
    Command command;
    std::string error;
    if (options.cpu >= 0 && !pin_to_cpu(options.cpu, error)) {
        return fail(error);
    }
    std::unique_ptr<Scenario> scenario = options.scenario_path.empty()
                                             ? default_scenario()
                                             : load_scenario(options.scenario_path, error);
    if (!scenario) {
        std::fprintf(stderr, "simboard: %s\n", error.c_str());
        return 2;
    }
    std::string clock_mode = options.clock_mode.empty() ? scenario->clock_mode : options.clock_mode;
    const bool served_shell = options.shell_mode == "served";
    if (served_shell && clock_mode != "virtual") {
        std::fprintf(stderr,
                     "simboard: --shell=served needs the virtual clock (--clock=virtual): the "
                     "commands are served by its preloaded library\n");
        return 2;
    }
    bool with_i2c = scenario->i2c_present;
    bool with_sysfs_gpio = scenario->sysfs_gpio_present;

    int log_fd = -1;
    std::string log_path = absolute(options.log_path);
    if (!log_path.empty()) {
        log_fd =
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            return fail("cannot write the log " + log_path + ": " + std::strerror(errno));
        }
    }

    ViewServer view;
    if (options.view && !command.use_terminal(
                            [&view](std::string_view text) { view.publish_output(text); }, error)) {
        return fail(error);
    }

    if (!enter_namespace(error)) {
        return fail(error);
    }

    RunClock clock;
    if (!make_clock(clock_mode, scenario->read_step_ns, clock, error)) {
        return fail(error);
    }

    Board board(std::move(scenario), clock.board, log_fd);
    board.keep_waveforms(!options.vcd_path.empty() || options.view);

    FuseServer server;
    if (!mount_board(board, server, with_sysfs_gpio, with_i2c, error)) {
        return fail(error);
    }

    if (!options.control_path.empty() &&
        !start_control_socket(options.control_path, board, server, error)) {
        abandon(error, clock);
    }

    if (options.view) {
        if (!view.start(
                board, options.view_port, options.command, clock.shared.get(),
                [&server] { server.invalidate(); }, error)) {
            abandon(error, clock);
        }
        board.set_observer([&view](const std::string& entry) { view.publish_log(entry); });
        std::fprintf(stderr, "simboard: live view at %s\n", view.url().c_str());
        if (options.view_wait && !wait_for_page(view, command, clock)) {
            _exit(128 + Command::caught_signal());
        }
        if (clock.shared) {
            // Paced from the command's start, so that a person can follow it.
            clock.shared->set_speed(options.view_speed);
        }
    }

    if (!command.start(options.command, command_environment(clock, log_path, served_shell),
                       error)) {
        if (clock.shared) {
            unlink(clock.shared->path().c_str());
        }
        return fail(error);
    }
    int exit_status = command.wait();

    if (options.view) {
        view.finish(exit_status);
    }
    if (!options.vcd_path.empty() && !board.write_vcd(options.vcd_path, error)) {
        std::fprintf(stderr, "simboard: cannot write the waveforms: %s\n", error.c_str());
        if (exit_status == 0) {
            exit_status = 1;
        }
    }
    if (!options.control_path.empty()) {
        unlink(options.control_path.c_str());
    }
    if (clock.shared) {
        log_clock_totals(log_fd, *clock.shared);
        // The run ends without unwinding, so the clock's file is removed here.
        unlink(clock.shared->path().c_str());
    }
    if (log_fd >= 0) {
        ::close(log_fd);
    }
    if (options.view) {
        serve_the_end(view, exit_status);
    }
    fflush(nullptr);
    // Leave without unwinding: the serving threads go with the process and the mounts
    // with the namespace.
    _exit(exit_status);
}

}  // namespace simboard
