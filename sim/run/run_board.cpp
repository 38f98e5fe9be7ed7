// SPDX-License-Identifier: MIT
// A run in named steps: the scenario, the files on the host (log, dump, control socket), the
// namespace, the clock, the board and its mounts, the live view, the command, the end.
#include "run_board.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/fuse_fs.h"
#include "board/scenario.h"
#include "board/sysfs_tree.h"
#include "chardev/gpio_chardev.h"
#include "chardev/seccomp_notify.h"
#include "clock/simclock_host.h"
#include "command.h"
#include "control_socket.h"
#include "leftovers.h"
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
// The clock's file and the log are handed to the command open as well, so that a command
// that changes its user keeps both; the files stay this user's alone.
std::vector<std::string> command_environment(const RunClock& clock, const std::string& log_path,
                                             int log_fd, bool served_shell) {
    std::vector<std::string> environment;
    if (clock.shared) {
        environment =
            simclock::clock_environment(environ, clock.preload, clock.shared->path(), log_path);
        // Open (not closed on exec) for the rest of simboard's life: the command inherits it.
        if (const int fd = ::open(clock.shared->path().c_str(), O_RDWR); fd >= 0) {
            environment.push_back(std::string(simclock::kFileFdEnv) + "=" + std::to_string(fd));
        }
        if (const int fd = log_fd >= 0 ? ::dup(log_fd) : -1; fd >= 0) {
            environment.push_back(std::string(simclock::kLogFdEnv) + "=" + std::to_string(fd));
        }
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

// The board's own paths in the command's namespace: a file the run writes must not be asked
// for inside them, where the command would see another file than the host does.
std::vector<std::string> board_paths(int i2c_bus) {
    std::vector<std::string> paths = {"/sys/class/gpio", "/sys/devices/platform/simboard",
                                      "/sys/class/i2c-dev"};
    paths.push_back(i2c_node_path(std::max(i2c_bus, 0)));
    return paths;
}

// A file the run writes: opened before the namespace, so that it is the host's file whatever
// happens to the paths in there, and emptied only once the board is set up.
struct OutputFile {
    explicit OutputFile(const char* name) : what(name) {}
    const char* what;  // "the log", "the waveforms"
    std::string path;  // absolute; empty when not asked for
    int fd = -1;
    bool created = false;  // made by this run: removed again when the run cannot start
    bool refused = false;  // another board's file, or a link another user could aim
    struct stat identity {};
};

// A symbolic link at the path is followed only where no other user could have put it or
// could change it: the link is this user's, in a directory of this user's or of root's (a
// sticky /tmp lets only a link's owner replace it). Else another user could send the run's
// writes into a file of their choosing.
bool link_is_trusted(const std::string& path, const struct stat& link) {
    struct stat directory {};
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return link.st_uid == geteuid() && lstat(parent.c_str(), &directory) == 0 &&
           (directory.st_uid == geteuid() || directory.st_uid == 0);
}

bool open_output(OutputFile& file, const std::string& given, int i2c_bus, std::string& error) {
    file.path = absolute(given);
    if (file.path.empty()) {
        return true;
    }
    auto refuse = [&](const std::string& reason) {
        error = std::string("cannot write ") + file.what + " " + file.path + ": " + reason;
        return false;
    };
    std::error_code ignored;
    const std::string resolved =
        std::filesystem::weakly_canonical(file.path, ignored).lexically_normal().string();
    for (const std::string& inside : board_paths(i2c_bus)) {
        if (resolved == inside ||
            (resolved.starts_with(inside) && resolved[inside.size()] == '/')) {
            return refuse(inside + " is the board's in the command's namespace");
        }
    }
    int no_follow = O_NOFOLLOW;
    if (struct stat link{}; lstat(file.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (!link_is_trusted(file.path, link)) {
            file.refused = true;
            return refuse(
                "it is a symbolic link that another user owns or could replace; name the file "
                "itself");
        }
        no_follow = 0;
    }
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    file.created = file.fd >= 0;
    if (file.fd < 0 && errno == EEXIST) {
        file.fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | no_follow);
    }
    if (file.fd < 0) {
        // A link put there since the look above is refused as the look would have refused it.
        file.refused = errno == ELOOP;
        return refuse(errno == ELOOP ? "it is a symbolic link that another user owns or could "
                                       "replace; name the file itself"
                                     : std::strerror(errno));
    }
    if (fstat(file.fd, &file.identity) != 0) {
        return refuse(std::strerror(errno));
    }
    return true;
}

// Held for the whole run: a second board on the same file is refused, not let empty it.
bool lock_output(OutputFile& file, std::string& error) {
    if (file.fd < 0 || !S_ISREG(file.identity.st_mode) || flock(file.fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    file.refused = errno == EWOULDBLOCK;
    error = std::string("cannot write ") + file.what + " " + file.path + ": " +
            (file.refused ? "another board is writing it" : std::strerror(errno));
    return false;
}

// Whether two files are one regular file (devices such as /dev/null may be named twice).
bool same_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An output that is the scenario or the other output would lose what it holds: refused.
bool outputs_are_apart(const OutputFile& log, const OutputFile& vcd,
                       const std::string& scenario_path, std::string& error) {
    struct stat scenario {};
    const bool has_scenario = !scenario_path.empty() && stat(scenario_path.c_str(), &scenario) == 0;
    for (const OutputFile* file : {&log, &vcd}) {
        if (file->fd < 0) {
            continue;
        }
        if (has_scenario && same_file(file->identity, scenario)) {
            error = std::string("cannot write ") + file->what + " " + file->path +
                    ": it is the scenario " + scenario_path;
            return false;
        }
    }
    if (log.fd >= 0 && vcd.fd >= 0 && same_file(log.identity, vcd.identity)) {
        error = std::string("cannot write ") + vcd.what + " " + vcd.path + ": it is the log " +
                log.path;
        return false;
    }
    return true;
}

// Empties a file that held something: the board is set up, the run starts.
void empty_output(const OutputFile& file) {
    struct stat st {};
    if (file.fd >= 0 && fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        (void)!ftruncate(file.fd, 0);
    }
}

// A file with no name for the dump's changes as they come, in the dump's own directory (on
// the file system that is to hold the dump), else in TMPDIR: the run keeps none in memory.
int open_spool(const std::string& dump_path, std::string& error) {
    const char* temporary = std::getenv("TMPDIR");
    const std::string places[] = {
        std::filesystem::path(dump_path).parent_path().string(),
        temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp"};
    int failure = 0;
    for (const std::string& place : places) {
        if (place.empty()) {
            continue;  // no dump asked for: the live view's, in TMPDIR
        }
        int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        failure = failure == 0 ? errno : failure;
    }
    error = (dump_path.empty() ? std::string("cannot keep the waveforms for the live view")
                               : "cannot write the waveforms " + dump_path) +
            ": no room for their changes: " + std::strerror(failure);
    return -1;
}

// What a run holds outside its namespace, taken back on every path out of it.
struct RunFiles {
    OutputFile log{"the log"};
    OutputFile vcd{"the waveforms"};
    int vcd_spool = -1;   // the dump's changes as they come
    Leftovers leftovers;  // the clock's file and the control socket

    // The board could not be set up: nothing of the run stays, and a file that was there
    // keeps what it held. The run ends without unwinding: once the board serves, its
    // threads use it until the process ends.
    [[noreturn]] void abandon(const std::string& error, int status = 1) {
        leftovers.remove_all();
        for (const OutputFile* file : {&log, &vcd}) {
            // Only a file this run made itself, and that no other run took meanwhile.
            struct stat now {};
            if (file->created && stat(file->path.c_str(), &now) == 0 &&
                same_file(now, file->identity)) {
                unlink(file->path.c_str());
            }
        }
        fail(error);
        fflush(nullptr);
        _exit(status);
    }
};

// The run's totals, so that a test can count clock reads, which have no entry each.
LogFields clock_totals(const simclock::VirtualClock& clock) {
    return {{"t_ns", clock.now_ns()},
            {"op", "clock"},
            {"reads", clock.clock_reads()},
            {"sleeps", clock.sleeps()}};
}

// The end of every run simboard lives through, however the command ended: the waveform
// dump, the log's closing line, the socket and the clock's file gone. A file that could not
// be written in full makes the status non-zero (1 where the command's was 0), and says so.
int end_run(Board& board, RunFiles& files, const RunClock& clock, int exit_status) {
    std::string status_text = "the command ended with status " + std::to_string(exit_status);
    int status = exit_status;
    auto failed = [&](const OutputFile& file, const std::string& reason) {
        std::fprintf(stderr, "simboard: cannot write %s %s: %s (%s)\n", file.what,
                     file.path.c_str(), reason.c_str(), status_text.c_str());
        status = status == 0 ? 1 : status;
    };
    if (files.vcd.fd >= 0) {
        // Through the descriptor opened on the host: the path may mean another file here. A
        // stop signal while it is written (not the one that ended the command) ends it there.
        std::string error;
        const int signals_before = Command::signals_caught();
        int64_t stopped_at = -1;
        if (!board.write_vcd(
                "/proc/self/fd/" + std::to_string(files.vcd.fd),
                [signals_before] { return Command::signals_caught() != signals_before; },
                stopped_at, error)) {
            failed(files.vcd, error.substr(error.find(": ") + 2));
        } else if (stopped_at >= 0) {
            const char* name = sigabbrev_np(Command::caught_signal());
            const std::string signal =
                name != nullptr ? std::string("SIG") + name : "a stop signal";
            std::fprintf(stderr,
                         "simboard: the waveforms %s end at board time %lld ns: %s came while "
                         "they were written (%s)\n",
                         files.vcd.path.c_str(), static_cast<long long>(stopped_at), signal.c_str(),
                         status_text.c_str());
            status = status == 0 ? 1 : status;
        }
        ::close(files.vcd.fd);
    }
    LogFields closing;
    if (clock.shared) {
        closing = clock_totals(*clock.shared);
    }
    if (int failure = board.close_log(closing); failure != 0 && files.log.fd >= 0) {
        failed(files.log, std::strerror(failure));
    }
    if (files.log.fd >= 0 && ::close(files.log.fd) != 0 && errno != EINTR) {
        failed(files.log, std::strerror(errno));
    }
    files.leftovers.remove_all();
    return status;
}

// Holds the command until a page is open; false when a signal came first.
bool wait_for_page(ViewServer& view, Command& command) {
    command.catch_signals();
    std::fprintf(stderr, "simboard: the command starts when the page is open\n");
    return view.wait_for_viewer([] { return Command::caught_signal() != 0; });
}

// A page may hold board time (paused, or slow): on a stop signal it runs free, so that the
// program can drive its outputs to 0 and end; the grace after the signal is for a program
// that ignores it.
void release_clock_on_stop(ViewServer& view, const std::atomic<bool>& ended) {
    while (!ended) {
        if (Command::caught_signal() != 0) {
            view.release_clock();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The page keeps showing the run as it ended, for as long as the person looks: until a stop
// signal, though not the Ctrl-C that ended the command; a second one ends the view.
void serve_the_end(ViewServer& view, int exit_status) {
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
    view.see_pages_off(std::chrono::seconds(2));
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
    const int i2c_bus = scenario->served_i2c_bus();
    bool with_sysfs_gpio = scenario->sysfs_gpio_present;
    bool with_debugfs_gpio = scenario->debugfs_gpio_present;

    // Everything the run makes on the host first, each checked before the command starts;
    // a file the run writes keeps what it held until the board is set up.
    RunFiles files;
    if (!files.leftovers.start(error)) {
        files.abandon(error);
    }
    // An output that another board writes, or that is the scenario or the other output, is
    // a mistake in the command line: refused with 2, and nothing in it is lost.
    for (auto [file, given] :
         {std::pair{&files.log, &options.log_path}, std::pair{&files.vcd, &options.vcd_path}}) {
        if (!open_output(*file, *given, i2c_bus, error)) {
            files.abandon(error, file->refused ? 2 : 1);
        }
    }
    if (!outputs_are_apart(files.log, files.vcd, absolute(options.scenario_path), error)) {
        files.abandon(error, 2);
    }
    for (OutputFile* file : {&files.log, &files.vcd}) {
        if (!lock_output(*file, error)) {
            files.abandon(error, file->refused ? 2 : 1);
        }
    }
    // The live view offers the dump too, so it spools the changes without --vcd as well.
    if ((files.vcd.fd >= 0 || options.view) &&
        (files.vcd_spool = open_spool(files.vcd.path, error)) < 0) {
        files.abandon(error);
    }
    int control = -1;
    if (!options.control_path.empty()) {
        std::string control_path = absolute(options.control_path);
        bool in_use = false;
        control = listen_control(control_path, options.control_mode, error, in_use);
        if (control < 0) {
            files.abandon(error, in_use ? 2 : 1);
        }
        files.leftovers.add(control_path);
    }

    ViewServer view;
    if (options.view && !command.use_terminal(
                            [&view](std::string_view text) { view.publish_output(text); }, error)) {
        files.abandon(error);
    }

    if (!enter_namespace(error)) {
        files.abandon(error);
    }

    RunClock clock;
    if (!make_clock(clock_mode, scenario->read_step_ns, clock, error)) {
        files.abandon(error);
    }
    if (clock.shared) {
        files.leftovers.add(clock.shared->path());
    }

    // The log file takes entries once the board is set up, with those of events at time 0
    // that the set-up's first lookups made take effect.
    Board board(std::move(scenario), clock.board, EventLog::kFileLater);
    board.keep_waveforms(options.view);
    if (files.vcd_spool >= 0) {
        board.spool_waveforms(files.vcd_spool);
    }

    FuseServer server;
    GpioChardev chardev(board);
    const int chardev_chips = static_cast<int>(board.chip_list().size());
    if (!mount_board(board, server, with_sysfs_gpio, i2c_bus, with_debugfs_gpio, chardev_chips,
                     error)) {
        files.abandon(error);
    }
    if (control >= 0) {
        serve_control(control, board, server);
    }

    if (options.view) {
        if (!view.start(
                board, options.view_port, options.command, clock.shared.get(), served_shell,
                [&server] { server.invalidate(); }, error)) {
            files.abandon(error);
        }
        board.set_observer([&view](const std::string& entry) { view.publish_log(entry); });
        std::fprintf(stderr, "simboard: live view at %s\n", view.url().c_str());
    }

    // Set up: the log starts, from empty.
    empty_output(files.log);
    board.start_log(files.log.fd);

    int exit_status = 0;
    if (options.view && options.view_wait && !wait_for_page(view, command)) {
        exit_status = 128 + Command::caught_signal();
    } else {
        if (options.view && clock.shared) {
            // Paced from the command's start, so that a person can follow it.
            clock.shared->set_speed(options.view_speed);
        }
        // The command's GPIO ioctls come to the board through a filter installed in it.
        ChardevFilter filter;
        const bool filtered = filter.prepare(error);
        if (filtered) {
            command.set_child_step([&filter] { filter.install(); });
        } else {
            std::fprintf(stderr, "simboard: %s\n", error.c_str());
        }
        std::unique_ptr<ChardevNotifier> notifier;
        if (!command.start(options.command,
                           command_environment(clock, files.log.path, files.log.fd, served_shell),
                           error)) {
            std::fprintf(stderr, "simboard: %s\n", error.c_str());
            exit_status = 1;
        } else {
            if (filtered) {
                if (int listener = filter.take_listener(error); listener >= 0) {
                    notifier = std::make_unique<ChardevNotifier>(chardev, listener);
                } else {
                    std::fprintf(stderr, "simboard: %s\n", error.c_str());
                }
            }
            std::atomic<bool> ended{false};
            std::thread release;
            if (options.view && clock.shared) {
                release = std::thread([&] { release_clock_on_stop(view, ended); });
            }
            exit_status = command.wait();
            ended = true;
            if (release.joinable()) {
                release.join();
            }
        }
    }

    if (options.view) {
        view.finish(exit_status);
    }
    exit_status = end_run(board, files, clock, exit_status);
    if (options.view) {
        serve_the_end(view, exit_status);
    }
    fflush(nullptr);
    // Leave without unwinding: the serving threads go with the process and the mounts
    // with the namespace.
    _exit(exit_status);
}

}  // namespace simboard
