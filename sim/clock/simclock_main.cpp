// SPDX-License-Identifier: MIT
// simclock: runs one command (and everything it starts) under a fresh virtual clock.
//
//   simclock run [--read-step-ns N] [--log FILE] -- COMMAND [ARG...]
//
// The command's exit status is simclock's (128 + N when it died of signal N); simclock prints
// nothing of its own unless something goes wrong.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "exec_words.h"
#include "simclock_host.h"

extern char** environ;

namespace {

constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 125;  // simclock itself failed, as env and timeout do
constexpr int kCannotRunStatus = 126;
constexpr int kNotFoundStatus = 127;

struct Options {
    std::uint64_t read_step_ns = simclock::kDefaultReadStepNs;
    std::string log_file;
    std::vector<char*> command;
};

void print_usage() {
    std::fputs("usage: simclock run [--read-step-ns N] [--log FILE] -- COMMAND [ARG...]\n", stderr);
}

bool parse_options(int argc, char** argv, Options& options) {
    if (argc < 2 || std::string_view(argv[1]) != "run") {
        return false;
    }
    int index = 2;
    // Every option takes a value: two words a step.
    for (; index < argc; index += 2) {
        const std::string_view argument(argv[index]);
        if (argument == "--") {
            ++index;
            break;
        }
        if (index + 1 >= argc) {
            return false;
        }
        const std::string_view value(argv[index + 1]);
        if (argument == "--read-step-ns") {
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), options.read_step_ns);
            if (error != std::errc{} || end != value.data() + value.size()) {
                return false;
            }
        } else if (argument == "--log") {
            options.log_file = value;
        } else {
            return false;
        }
    }
    options.command.assign(argv + index, argv + argc);
    options.command.push_back(nullptr);
    return options.command.size() > 1;
}

volatile sig_atomic_t command_pid = 0;

// Termination requests go to the command; simclock stays to clean up after it.
void forward_signal(int signal_number) {
    if (command_pid > 0) {
        kill(command_pid, signal_number);
    }
}

constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP};
// Sent by the terminal to the whole foreground group: the command has them already.
constexpr int kIgnoredSignals[] = {SIGINT, SIGQUIT};

void install_signal_handling() {
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (const int signal_number : kForwardedSignals) {
        sigaction(signal_number, &forward, nullptr);
    }
    for (const int signal_number : kIgnoredSignals) {
        signal(signal_number, SIG_IGN);
    }
}

[[noreturn]] void exec_command(const Options& options, char** environment,
                               const sigset_t& signal_mask) {
    for (const int signal_number : kForwardedSignals) {
        signal(signal_number, SIG_DFL);
    }
    for (const int signal_number : kIgnoredSignals) {
        signal(signal_number, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &signal_mask, nullptr);
    execvpe(options.command[0], options.command.data(), environment);
    const int exec_errno = errno;
    std::fprintf(stderr, "simclock: %s: %s\n", options.command[0], std::strerror(exec_errno));
    _exit(exec_errno == ENOENT ? kNotFoundStatus : kCannotRunStatus);
}

int run(const Options& options) {
    const std::string library = simclock::preload_library();
    if (library.empty()) {
        std::fprintf(stderr, "simclock: cannot find %s\n", simclock::kPreloadLibraryName);
        return kFailureStatus;
    }
    if (!options.log_file.empty()) {
        // Each run starts its own log.
        const int fd =
            open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "simclock: %s: %s\n", options.log_file.c_str(),
                         std::strerror(errno));
            return kFailureStatus;
        }
        close(fd);
    }
    std::error_code error;
    const auto clock = simclock::VirtualClock::create_temporary(options.read_step_ns, error);
    if (clock == nullptr) {
        std::fprintf(stderr, "simclock: cannot create the clock file: %s\n",
                     error.message().c_str());
        return kFailureStatus;
    }
    std::vector<std::string> variables =
        simclock::clock_environment(environ, library, clock->path(), options.log_file);
    std::vector<char*> environment = exec_words::pointers(variables);

    install_signal_handling();
    // Held back until command_pid is known, so that an early request still reaches the command.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal_number : kForwardedSignals) {
        sigaddset(&forwarded, signal_number);
    }
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &forwarded, &previous);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "simclock: fork: %s\n", std::strerror(errno));
        return kFailureStatus;
    }
    if (pid == 0) {
        exec_command(options, environment.data(), previous);
    }
    command_pid = pid;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "simclock: waitpid: %s\n", std::strerror(errno));
            return kFailureStatus;
        }
    }
    // The clock file goes when clock does, on every return path.
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        print_usage();
        return kUsageStatus;
    }
    return run(options);
}
