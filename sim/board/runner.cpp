// SPDX-License-Identifier: MIT
#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "board.h"
#include "clock/simclock_host.h"
#include "fuse_fs.h"
#include "scenario.h"
#include "view/view_server.h"

// Runs one command against a simulated board. run_board reads the scenario, enters a mount
// namespace of its own, serves the board through FUSE and binds the served files over the paths a
// program expects; only then does it fork, so that the command inherits those mounts. While the
// command runs, the control socket, the live view and the output relay work on threads that share
// the board and the FUSE server. Once the command ends, its orphans are killed, the output drained
// and the results written, and the process leaves with the command's status. The helpers report
// failure as false or -1 with the reason in `error`, which they expect to be empty on entry.
extern char** environ;

namespace simboard {
namespace {

// The command's pid while there is one to signal, else 0. It is cleared once waitpid has reaped
// the command, because the kernel may then give the pid to another process.
volatile sig_atomic_t g_child = 0;

void forward_signal(int signal_number) {
    // kill with pid 0 would signal our whole process group, ourselves included.
    if (g_child > 0) {
        kill(g_child, signal_number);
    }
}

// Gives the exit status for a failed setup, so that callers can write `return fail(...)`. A bad
// scenario or clock mode returns 2 instead.
int fail(const std::string& what) {
    std::fprintf(stderr, "simboard: %s\n", what.c_str());
    return 1;
}

// Reads errno, so it has to be called before anything else can change it.
std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool write_file(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The id map files under /proc take their whole content in a single write, so a short write
    // counts as failure and is not continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Our own mount namespace: as root directly, else inside a user namespace of our own.
bool enter_namespace(std::string& error) {
    // A new mount namespace needs CAP_SYS_ADMIN. Root has it already; other users gain it inside a
    // user namespace they create.
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            error = errno_text("cannot make a private mount namespace");
            return false;
        }
    } else {
        // Read before unshare: inside the new namespace, until the maps are written, both ids
        // would read as the overflow id.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        // With both flags in one call the kernel makes the user namespace first, so the mount
        // namespace belongs to it and we may mount there.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            error = errno_text(
                "cannot make a private mount namespace (run as root, or allow unprivileged "
                "user namespaces)");
            return false;
        }
        // The order is fixed: an unprivileged process may write gid_map only after setgroups is
        // denied. Each map has the form "inside outside count", so for user 1000 "0 1000 1" makes
        // that single id appear as 0 inside.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            error = errno_text("cannot map the user into its namespace");
            return false;
        }
    }
    // A new namespace copies the propagation of its mounts, and / is often shared. Without this
    // step the later mounts would show up on the host too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = errno_text("cannot make the mounts private");
        return false;
    }
    return true;
}

bool bind_mount(const std::string& from, const std::string& to, std::string& error) {
    // The target must exist and be of the same kind, directory or not, as the source. MS_REC
    // brings along what is mounted below `from`, such as /dev/pts under /dev.
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error = errno_text("cannot bind " + from + " to " + to);
        return false;
    }
    return true;
}

// Covers `dir` with a tmpfs that shows every entry it had (bound back in place) but
// `left_out`, so that a new entry can be added, or a host's entry hidden, without touching the
// host's filesystem.
bool shadow_directory(const std::string& dir, const std::string& keep, std::string& error,
                      const std::string& left_out = "") {
    // The original directory is bound to `keep` first, because once the tmpfs covers `dir` its
    // path no longer leads to the old entries.
    if (mkdir(keep.c_str(), 0700) != 0 || !bind_mount(dir, keep, error)) {
        // bind_mount has set its own message; an empty one means that mkdir failed.
        if (error.empty()) {
            error = errno_text("cannot make " + keep);
        }
        return false;
    }
    if (mount("simboard", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        error = errno_text("cannot cover " + dir);
        return false;
    }
    DIR* listing = opendir(keep.c_str());
    if (listing == nullptr) {
        error = errno_text("cannot list " + keep);
        return false;
    }
    bool ok = true;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == left_out) {
            continue;
        }
        std::string from = keep;
        from.append("/").append(name);
        std::string to = dir;
        to.append("/").append(name);
        struct stat st {};
        // An entry that vanished since it was listed is skipped and does not fail the whole
        // directory.
        if (lstat(from.c_str(), &st) != 0) {
            continue;
        }
        // Links are made anew, since a bind mount would follow the link and act on its target.
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // readlink adds no terminator, so one byte is held back for it.
            ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
            if (n >= 0) {
                target[n] = '\0';
                ok = symlink(target, to.c_str()) == 0;
            }
        } else if (S_ISDIR(st.st_mode)) {
            // The new directory is only a mount point; the bind then shows the original with its
            // contents.
            ok = mkdir(to.c_str(), st.st_mode & 07777) == 0 && bind_mount(from, to, error);
        } else {
            // An empty file is enough of a mount point for device nodes, sockets and plain files
            // alike. Binding the original avoids mknod, which a user namespace does not allow for
            // devices.
            int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ok = fd >= 0 && ::close(fd) == 0 && bind_mount(from, to, error);
        }
        if (!ok) {
            if (error.empty()) {
                error = errno_text("cannot keep " + to);
            }
            break;
        }
    }
    closedir(listing);
    return ok;
}

// Puts `from` at `to`, covering `parent` first when `to` does not exist there.
bool place(const std::string& from, const std::string& to, const std::string& parent,
           const std::string& keep, bool is_dir, std::string& error) {
    struct stat st {};
    // An existing target is simply bound over, with its parent left as it is. Otherwise the parent
    // is covered first, since a directory such as /sys/class takes no new entries by hand.
    if (stat(to.c_str(), &st) != 0) {
        if (!shadow_directory(parent, keep, error)) {
            return false;
        }
        int rc = 0;
        if (is_dir) {
            rc = mkdir(to.c_str(), 0755);
        } else {
            int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
            rc = fd < 0 ? -1 : ::close(fd);
        }
        if (rc != 0) {
            error = errno_text("cannot make " + to);
            return false;
        }
    }
    return bind_mount(from, to, error);
}

// Hides the host's `path`, an entry of `parent`, where it has one.
bool hide(const std::string& path, const std::string& parent, const std::string& keep,
          std::string& error) {
    struct stat st {};
    // Nothing is mounted when the host lacks the path. The entry's name is what follows the parent
    // and its slash: for "/sys/class/gpio" under "/sys/class", substr(11) gives "gpio". `parent`
    // must therefore not end in a slash.
    return stat(path.c_str(), &st) != 0 ||
           shadow_directory(parent, keep, error, path.substr(parent.size() + 1));
}

// Answers control commands, one per line, on a Unix socket.
void serve_control(Board& board, FuseServer& server, int listener) {
    // Connections are served one at a time; a second client waits in the listen queue until the
    // first closes.
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A stream keeps no message borders, so bytes after the last newline wait here for the
        // next read. "export 5\nexp" runs one command and keeps "exp"; a line still unended when
        // the client closes is dropped.
        std::string pending;
        char chunk[512];
        for (;;) {
            ssize_t n = ::read(connection, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            pending.append(chunk, static_cast<size_t>(n));
            size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::string answer = board.control(command) + "\n";
                // Called before the answer is sent, so that a client holding its answer knows the
                // server has been told of the change.
                server.invalidate();
                if (::write(connection, answer.data(), answer.size()) < 0) {
                    break;
                }
            }
        }
        ::close(connection);
    }
}

int open_control(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminator needs a byte as well, so a path of exactly the array's size is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        error = "control socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked above
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind fails on a path that exists, so a socket left by an earlier run has to go first.
    unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 8) != 0) {
        error = errno_text("cannot listen on " + path);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Ends what the command left running: its orphans were handed to us as their reaper, and
// nothing of the run may outlive the board that serves it.
void end_orphans() {
    // Each round finds only our direct children. Killing one hands its own children to us, and the
    // next round finds those; a round that finds none ends the work, and 100 rounds bound it.
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> orphans;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) {
            return;
        }
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            // Only names that are numbers throughout are processes: "self" stops strtol at once
            // and "42" is read to its end.
            if (pid <= 0 || *end != '\0') {
                continue;
            }
            std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
            FILE* stat = std::fopen(stat_path.c_str(), "re");
            if (stat == nullptr) {
                continue;
            }
            char text[512] = {};
            size_t n = std::fread(text, 1, sizeof(text) - 1, stat);
            std::fclose(stat);
            text[n] = '\0';
            // The process name stands in parentheses and may itself hold spaces or ')', so parsing
            // starts after the last one. From "42 (a) b) S 7" the remainder is " S 7": the state
            // is skipped and the parent is 7.
            const char* after_name = std::strrchr(text, ')');
            int parent = 0;
            if (after_name != nullptr && std::sscanf(after_name + 1, " %*c %d", &parent) == 1 &&
                parent == getpid()) {
                orphans.push_back(static_cast<pid_t>(pid));
            }
        }
        closedir(proc);
        if (orphans.empty()) {
            return;
        }
        for (pid_t orphan : orphans) {
            kill(orphan, SIGKILL);
        }
        // Killed children stay listed in /proc as zombies with us as parent until they are reaped,
        // so without this the next round would find them again.
        for (pid_t orphan : orphans) {
            waitpid(orphan, nullptr, 0);
        }
    }
}

// An empty path stays empty, which callers take as "none". If the working directory cannot be
// read, the path comes back unchanged.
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

}  // namespace

// Returns only when the setup fails: 2 for a bad scenario or clock mode, 1 for the rest. A run
// that started its command ends in _exit below.
int run_board(const RunOptions& options) {
    // The command gets the SIGPIPE disposition simboard was given, whatever the live view's
    // server sets in this process (it ignores SIGPIPE), so that `prog | head` ends prog.
    struct sigaction given_pipe {};
    sigaction(SIGPIPE, nullptr, &given_pipe);
    std::string error;
    std::unique_ptr<Scenario> scenario = options.scenario_path.empty()
                                             ? default_scenario()
                                             : load_scenario(options.scenario_path, error);
    if (!scenario) {
        std::fprintf(stderr, "simboard: %s\n", error.c_str());
        return 2;
    }
    // The option wins over the scenario's own mode.
    std::string clock_mode = options.clock_mode.empty() ? scenario->clock_mode : options.clock_mode;
    if (clock_mode != "real" && clock_mode != "virtual") {
        std::fprintf(stderr, "simboard: --clock takes \"real\" or \"virtual\", not \"%s\"\n",
                     clock_mode.c_str());
        return 2;
    }
    // Copied now because the scenario is moved into the board before these are needed.
    bool i2c_present = scenario->i2c_present;
    bool sysfs_gpio_present = scenario->sysfs_gpio_present;

    int log_fd = -1;
    std::string log_path = absolute(options.log_path);
    if (!log_path.empty()) {
        log_fd =
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            return fail(errno_text("cannot write the log " + log_path));
        }
    }

    // The live view shows the program's output through a terminal of our own, made before
    // /dev is covered, so that the output stays line-buffered as on a console.
    int output_master = -1;
    int output_slave = -1;
    if (options.view) {
        if (openpty(&output_master, &output_slave, nullptr, nullptr, nullptr) != 0) {
            return fail(errno_text("cannot make a terminal for the program's output"));
        }
        termios settings{};
        if (tcgetattr(output_slave, &settings) == 0) {
            settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // newlines pass unchanged
            tcsetattr(output_slave, TCSANOW, &settings);
        }
        // The command keeps only the copies dup2 makes, which do not carry this flag.
        fcntl(output_master, F_SETFD, FD_CLOEXEC);
        fcntl(output_slave, F_SETFD, FD_CLOEXEC);
    }

    // Has to precede every thread started below: unshare refuses a new user namespace to a process
    // with several threads.
    if (!enter_namespace(error)) {
        return fail(error);
    }

    // Stays null with the real clock; later steps test it to tell the two modes apart.
    std::shared_ptr<simclock::VirtualClock> virtual_clock;
    std::shared_ptr<simclock::BoardClock> clock;
    std::string preload;
    if (clock_mode == "virtual") {
        preload = simclock::preload_library();
        if (preload.empty()) {
            return fail("cannot find libsimclock.so for the virtual clock");
        }
        std::error_code failure;
        virtual_clock = simclock::VirtualClock::create_temporary(
            static_cast<uint64_t>(scenario->read_step_ns), failure);
        if (!virtual_clock) {
            return fail("cannot make the virtual clock: " + failure.message());
        }
        clock = virtual_clock;
    } else {
        clock = std::make_shared<simclock::RealClock>();
    }

    Board board(std::move(scenario), std::move(clock), log_fd);
    board.keep_waveforms(!options.vcd_path.empty() || options.view);

    // Where temporary files go, as for the virtual clock's file.
    const char* temporary = std::getenv("TMPDIR");
    std::string staging = temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp";
    staging += "/simboard.XXXXXX";
    // Replaces the X's in place, so from here on `staging` holds the real name.
    if (mkdtemp(staging.data()) == nullptr) {
        return fail(errno_text("cannot make a staging directory in " + staging));
    }
    // The detach is lazy: the binds already made hold their own references and stay usable after
    // the staging tree is gone from its path.
    auto remove_staging = [&] {
        umount2(staging.c_str(), MNT_DETACH);
        rmdir(staging.c_str());
    };
    FuseServer server;
    // Each step needs the one before it, and the chain stops at the first failure. The tmpfs is
    // mounted in our namespace only, so the host sees just an empty directory, and the server must
    // be running before its files can be bound.
    bool placed = mount("simboard", staging.c_str(), "tmpfs", 0, "mode=0700") == 0 &&
                  mkdir((staging + "/fs").c_str(), 0700) == 0 &&
                  server.start(board, staging + "/fs", error) &&
                  (sysfs_gpio_present
                       ? place(staging + "/fs/gpio", "/sys/class/gpio", "/sys/class",
                               staging + "/sys-class", true, error)
                       : hide("/sys/class/gpio", "/sys/class", staging + "/sys-class", error)) &&
                  (!i2c_present || place(staging + "/fs/i2c-0", "/dev/i2c-0", "/dev",
                                         staging + "/dev", false, error));
    if (!placed) {
        if (error.empty()) {
            error = errno_text("cannot prepare " + staging);
        }
        remove_staging();
        return fail(error);
    }
    // The staging directory is only needed until everything is in place.
    remove_staging();

    int control_fd = -1;
    if (!options.control_path.empty()) {
        control_fd = open_control(options.control_path, error);
        if (control_fd < 0) {
            return fail(error);
        }
        std::thread([&board, &server, control_fd] {
            serve_control(board, server, control_fd);
        }).detach();
    }

    // Declared outside the condition because the relay thread below refers to it.
    ViewServer view;
    if (options.view) {
        if (!view.start(
                board, options.view_port, options.command, [&server] { server.invalidate(); },
                error)) {
            return fail(error);
        }
        board.set_observer([&view](const std::string& entry) { view.publish_log(entry); });
        std::fprintf(stderr, "simboard: live view at %s\n", view.url().c_str());
    }

    std::vector<std::string> environment;
    if (virtual_clock) {
        environment =
            simclock::clock_environment(environ, preload, virtual_clock->path(), log_path);
    } else {
        for (char** e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
    }
    // These pointers lead into the strings of `environment`, which must stay unchanged until the
    // exec.
    std::vector<char*> env_pointers;
    env_pointers.reserve(environment.size() + 1);
    for (std::string& entry : environment) {
        env_pointers.push_back(entry.data());
    }
    env_pointers.push_back(nullptr);
    std::vector<std::string> command = options.command;
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // No SA_RESTART is set, so a forwarded signal interrupts the waitpid below, which has to
    // retry.
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal_number, &forward, nullptr);
    }

    pid_t parent = getpid();
    // Processes the command leaves behind come to us, to be ended with the run.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        if (virtual_clock) {
            unlink(virtual_clock->path().c_str());
        }
        return fail(errno_text("cannot start the command"));
    }
    if (child == 0) {
        // The command must not outlive the board that serves it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl. If it died earlier, we
        // already have another parent, and this comparison shows it.
        if (getppid() != parent) {
            _exit(127);
        }
        if (output_slave >= 0) {
            dup2(output_slave, STDOUT_FILENO);
            dup2(output_slave, STDERR_FILENO);
            close(output_slave);
            close(output_master);
        }
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        // SIGPIPE too: the board's HTTP library ignores it, and an ignored signal stays
        // ignored across exec, so that a command writing into a closed pipe would go on.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            sigaction(signal_number, &plain, nullptr);
        }
        // Must follow the loop, as it replaces the default just set for SIGPIPE.
        sigaction(SIGPIPE, &given_pipe, nullptr);
        // Returns only on failure. The program is looked up in our own PATH, not in the one passed
        // to it.
        execvpe(argv[0], argv.data(), env_pointers.data());
        std::fprintf(stderr, "simboard: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    g_child = child;
    std::thread relay;
    if (output_master >= 0) {
        // While we held this end open, the relay's read would never report that the program had
        // closed its own.
        close(output_slave);
        relay = std::thread([&view, output_master] {
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(output_master, chunk, sizeof(chunk));
                if (n <= 0) {
                    break;  // EIO once the program and its children have closed the terminal
                }
                // The command's stdout and stderr share the one terminal, so both come out on our
                // stdout.
                ssize_t written = ::write(STDOUT_FILENO, chunk, static_cast<size_t>(n));
                (void)written;
                view.publish_output(std::string_view(chunk, static_cast<size_t>(n)));
            }
        });
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    // Has to come before the relay is joined: an orphan holding the terminal open would keep its
    // read waiting.
    end_orphans();

    // Follows the shell's convention for a death by signal: SIGKILL, 9, gives 137.
    int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (relay.joinable()) {
        // Joined first, so that all output has been published before the view hears of the end.
        relay.join();
        view.finish(exit_status);
        // Time for the page to take the last lines and the end of the run.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!options.vcd_path.empty() && !board.write_vcd(options.vcd_path, error)) {
        std::fprintf(stderr, "simboard: cannot write the waveforms: %s\n", error.c_str());
        // A failure of the command itself is kept; only a success turns into 1.
        if (exit_status == 0) {
            exit_status = 1;
        }
    }
    if (control_fd >= 0) {
        unlink(options.control_path.c_str());
    }
    if (virtual_clock) {
        // The run's totals, so that a test can count clock reads, which have no entry each.
        if (log_fd >= 0) {
            std::string totals =
                "{\"t_ns\":" + std::to_string(board.clock().now_ns()) +
                ",\"op\":\"clock\",\"reads\":" + std::to_string(virtual_clock->clock_reads()) +
                ",\"sleeps\":" + std::to_string(virtual_clock->sleeps()) + "}\n";
            (void)!::write(log_fd, totals.data(), totals.size());
        }
        // The run ends without unwinding, so the clock's file is removed here.
        unlink(virtual_clock->path().c_str());
    }
    if (log_fd >= 0) {
        ::close(log_fd);
    }
    // _exit does not flush stdio, so it is done here.
    fflush(nullptr);
    // Leave without unwinding: the serving threads go with the process and the mounts
    // with the namespace.
    _exit(exit_status);
}

}  // namespace simboard
