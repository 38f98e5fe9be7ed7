// SPDX-License-Identifier: MIT
#include "command.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec_words.h"

namespace simboard {
namespace {

// Seconds the command has to end after a SIGTERM or SIGHUP before it is killed.
constexpr unsigned kGraceSeconds = 5;

volatile sig_atomic_t g_group = 0;   // the command's process group while it runs
volatile sig_atomic_t g_caught = 0;  // the stop signal caught last
volatile sig_atomic_t g_passed = 0;  // a stop signal was passed on to the running command
volatile sig_atomic_t g_count = 0;   // stop signals caught so far

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void say(const char* text) {
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// Every process of the command's group gets the signal, so that a program's children (a
// shell inside system(), which the program ignores SIGINT for meanwhile) stop with it. A
// second stop signal, or the grace period after a SIGTERM or SIGHUP, kills the group.
void forward_signal(int signal_number) {
    g_caught = signal_number;
    g_count = g_count + 1;
    const pid_t group = g_group;
    if (group <= 0) {
        return;
    }
    if (g_passed != 0) {
        say("simboard: a second stop signal: the command is killed\n");
        kill(-group, SIGKILL);
        return;
    }
    g_passed = signal_number;
    kill(-group, signal_number);
    if (signal_number == SIGTERM || signal_number == SIGHUP) {
        alarm(kGraceSeconds);
    }
}

void end_grace(int /*signal_number*/) {
    const pid_t group = g_group;
    if (group > 0) {
        say("simboard: the command did not end within 5 s of the signal: it is killed\n");
        kill(-group, SIGKILL);
    }
}

// Makes group the foreground of the terminal on standard input, from whichever group.
void take_terminal(pid_t group) {
    struct sigaction ignore {};
    struct sigaction given {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &given);
    tcsetpgrp(STDIN_FILENO, group);
    sigaction(SIGTTOU, &given, nullptr);
}

// Ends what the command left running: its orphans were handed to us as their reaper, and
// nothing of the run may outlive the board that serves it.
void end_orphans() {
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> orphans;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) {
            return;
        }
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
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
        for (pid_t orphan : orphans) {
            waitpid(orphan, nullptr, 0);
        }
    }
}

}  // namespace

Command::Command() {
    // The command gets the SIGPIPE disposition simboard was given, whatever the live view's
    // server sets in this process later (it ignores SIGPIPE), so that `prog | head` ends prog.
    sigaction(SIGPIPE, nullptr, &given_pipe_);
}

bool Command::use_terminal(std::function<void(std::string_view)> watch, std::string& error) {
    if (openpty(&terminal_master_, &terminal_slave_, nullptr, nullptr, nullptr) != 0) {
        error =
            std::string("cannot make a terminal for the program's output: ") + std::strerror(errno);
        return false;
    }
    termios settings{};
    if (tcgetattr(terminal_slave_, &settings) == 0) {
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // newlines pass unchanged
        tcsetattr(terminal_slave_, TCSANOW, &settings);
    }
    fcntl(terminal_master_, F_SETFD, FD_CLOEXEC);
    fcntl(terminal_slave_, F_SETFD, FD_CLOEXEC);
    watch_ = std::move(watch);
    return true;
}

void Command::catch_signals() {
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (int signal_number : kStopSignals) {
        sigaddset(&forward.sa_mask, signal_number);
    }
    for (int signal_number : kStopSignals) {
        sigaction(signal_number, &forward, nullptr);
    }
    struct sigaction grace {};
    grace.sa_handler = end_grace;
    sigemptyset(&grace.sa_mask);
    sigaction(SIGALRM, &grace, nullptr);
}

int Command::caught_signal() {
    return g_caught;
}

int Command::signals_caught() {
    return g_count;
}

void Command::forget_signal() {
    g_caught = 0;
}

bool Command::start(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, std::string& error) {
    std::vector<std::string> words = argv;
    std::vector<std::string> variables = environment;
    std::vector<char*> arguments = exec_words::pointers(words);
    std::vector<char*> env_pointers = exec_words::pointers(variables);

    catch_signals();

    pid_t parent = getpid();
    // Processes the command leaves behind come to us, to be ended with the run.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // With the terminal simboard reads from in its hands, so that the command can read it;
    // Ctrl-C then reaches the command's group from the terminal itself.
    terminal_ = isatty(STDIN_FILENO) != 0 && tcgetpgrp(STDIN_FILENO) == getpgrp();
    // The child starts with the stop signals held, so that none is lost before it runs the
    // command with their usual actions; one that came meanwhile is acted on then.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (int signal_number : kStopSignals) {
        sigaddset(&stops, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    const sig_atomic_t caught_before = g_count;
    fflush(nullptr);
    child_ = fork();
    if (child_ < 0) {
        error = std::string("cannot start the command: ") + std::strerror(errno);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
    if (child_ == 0) {
        // The command must not outlive the board that serves it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        // A process group of its own, which every signal simboard passes on reaches whole.
        setpgid(0, 0);
        if (terminal_) {
            take_terminal(getpid());
        }
        if (terminal_slave_ >= 0) {
            dup2(terminal_slave_, STDOUT_FILENO);
            dup2(terminal_slave_, STDERR_FILENO);
            close(terminal_slave_);
            close(terminal_master_);
        }
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        // SIGPIPE too: the board's HTTP library ignores it, and an ignored signal stays
        // ignored across exec, so that a command writing into a closed pipe would go on.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM}) {
            sigaction(signal_number, &plain, nullptr);
        }
        sigaction(SIGPIPE, &given_pipe_, nullptr);
        if (child_step_) {
            child_step_();
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        execvpe(arguments[0], arguments.data(), env_pointers.data());
        std::fprintf(stderr, "simboard: cannot run %s: %s\n", arguments[0], std::strerror(errno));
        _exit(127);
    }
    // Set on both sides, so that the group exists before either goes on.
    setpgid(child_, child_);
    g_passed = 0;
    g_group = child_;
    // A signal that another of simboard's threads took before the group was known.
    if (g_count != caught_before && g_passed == 0) {
        forward_signal(g_caught);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (terminal_master_ >= 0) {
        close(terminal_slave_);
        relay_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(terminal_master_, chunk, sizeof(chunk));
                if (n <= 0) {
                    break;  // EIO once the program and its children have closed the terminal
                }
                ssize_t written = ::write(STDOUT_FILENO, chunk, static_cast<size_t>(n));
                (void)written;
                watch_(std::string_view(chunk, static_cast<size_t>(n)));
            }
        });
    }
    return true;
}

int Command::wait() {
    // Waited for without being reaped, so that its group cannot be another's yet.
    for (;;) {
        siginfo_t event{};
        if (waitid(P_PID, static_cast<id_t>(child_), &event, WEXITED | WSTOPPED | WNOWAIT) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (event.si_code != CLD_STOPPED) {
            break;
        }
        waitid(P_PID, static_cast<id_t>(child_), &event, WSTOPPED);
        if (terminal_) {
            // Ctrl-Z stopped the command: simboard stops too, so that the shell has its job
            // back, and hands the terminal on again when the shell continues it.
            take_terminal(getpgrp());
            raise(SIGTSTP);
            take_terminal(child_);
            kill(-child_, SIGCONT);
        }
    }
    // What the command left in its group goes with it.
    kill(-child_, SIGKILL);
    g_group = 0;
    alarm(0);
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    if (terminal_) {
        // The terminal back to simboard's group, as a shell takes it back from a job.
        take_terminal(getpgrp());
    }
    end_orphans();
    if (relay_.joinable()) {
        relay_.join();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace simboard
