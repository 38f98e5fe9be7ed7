// SPDX-License-Identifier: MIT
// The board's served shell (SIMCLOCK_SHELL=served): the three sysfs commands the product hands
// to the shell, "echo V > /sys/class/gpio/gpioN/value", "echo N > /sys/class/gpio/export" and
// "echo N > /sys/class/gpio/unexport", are done here as dash does them: the same open, write
// and close of the file, dash's complaints on standard error, its exit status, and the status
// word the caller would get. Two ways of handing a command to the shell are served: system(),
// SIGINT and SIGQUIT included, and posix_spawn of "/bin/sh" with "sh", "-c" and the command,
// whose status word the next waitpid for the process id it gave returns. Each served command
// is logged. Every other command, and every one where /bin/sh is not dash or there is no
// virtual clock, goes to the real shell.
//
// A shell costs a millisecond of process start-up; the write itself some tens of
// microseconds. Routines that write millions of times run in minutes instead of hours.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock/simclock_layout.h"
#include "clock/simclock_preload.h"

using simclock::preload::append_decimal;
using simclock::preload::append_text;
using simclock::preload::ErrnoGuard;
using simclock::preload::own_pid;
using simclock::preload::RealFunction;
using simclock::preload::shared_clock;
using simclock::preload::write_log_line;

namespace {

constinit RealFunction<int (*)(const char*)> real_system{"system"};
constinit RealFunction<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                               const posix_spawnattr_t*, char* const*, char* const*)>
    real_posix_spawn{"posix_spawn"};
constinit RealFunction<pid_t (*)(pid_t, int*, int)> real_waitpid{"waitpid"};

// The file a served command writes and the text it writes there ("1\n").
struct EchoCommand {
    char path[64];
    char text[16];
};

// Reads a decimal int as printf's %d writes it (no sign but '-', no leading zero, no "-0");
// false for anything else.
bool read_int(const char*& text, int& value) {
    const char* at = text;
    const bool negative = *at == '-';
    if (negative) {
        ++at;
    }
    if (*at < '0' || *at > '9' || (*at == '0' && (negative || (at[1] >= '0' && at[1] <= '9')))) {
        return false;
    }
    std::int64_t magnitude = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        magnitude = magnitude * 10 + (*at - '0');
        if (magnitude > std::int64_t{INT_MAX} + 1) {
            return false;
        }
    }
    const std::int64_t result = negative ? -magnitude : magnitude;
    if (result > INT_MAX || result < INT_MIN) {
        return false;
    }
    value = static_cast<int>(result);
    text = at;
    return true;
}

bool read_word(const char*& text, const char* word) {
    const std::size_t length = std::strlen(word);
    if (std::strncmp(text, word, length) != 0) {
        return false;
    }
    text += length;
    return true;
}

// One of the three commands, exactly as the product formats it; false for any other text.
bool parse_echo_command(const char* command, EchoCommand& echo) {
    const char* at = command;
    int value = 0;
    if (!read_word(at, "echo ") || !read_int(at, value) || !read_word(at, " > ")) {
        return false;
    }
    std::snprintf(echo.text, sizeof echo.text, "%d\n", value);
    const char* path = at;
    int line = 0;
    if (read_word(at, "/sys/class/gpio/gpio") && read_int(at, line) && read_word(at, "/value") &&
        *at == '\0') {
        std::snprintf(echo.path, sizeof echo.path, "/sys/class/gpio/gpio%d/value", line);
        return true;
    }
    if (std::strcmp(path, "/sys/class/gpio/export") == 0 ||
        std::strcmp(path, "/sys/class/gpio/unexport") == 0) {
        std::snprintf(echo.path, sizeof echo.path, "%s", path);
        return true;
    }
    return false;
}

enum class Answer : int { kUnknown, kYes, kNo };

// Served only where the real shell would be dash, whose behaviour this reproduces.
bool shell_is_dash() {
    static constinit std::atomic<Answer> answer{Answer::kUnknown};
    Answer known = answer.load(std::memory_order_relaxed);
    if (known == Answer::kUnknown) {
        char target[PATH_MAX];
        const char* name = nullptr;
        if (realpath("/bin/sh", target) != nullptr) {
            name = std::strrchr(target, '/');
        }
        known = name != nullptr && std::strcmp(name, "/dash") == 0 ? Answer::kYes : Answer::kNo;
        answer.store(known, std::memory_order_relaxed);
    }
    return known == Answer::kYes;
}

bool serving() {
    static constinit std::atomic<Answer> answer{Answer::kUnknown};
    Answer known = answer.load(std::memory_order_relaxed);
    if (known == Answer::kUnknown) {
        const char* mode = getenv(simclock::kShellEnv);
        known = mode != nullptr && std::strcmp(mode, simclock::kShellServed) == 0 ? Answer::kYes
                                                                                  : Answer::kNo;
        answer.store(known, std::memory_order_relaxed);
    }
    return known == Answer::kYes && shared_clock() != nullptr && shell_is_dash();
}

// {"t_ns":T,"op":"shell","command":"...","pid":P}: the command text the real shell would
// have been given, at the board time it starts; served commands take no board time.
void log_command(const char* command) {
    char line[192];
    char* end = line;
    end = append_text(end, "{\"t_ns\":");
    end = append_decimal(end, shared_clock()->elapsed_ns.load(std::memory_order_acquire));
    end = append_text(end, ",\"op\":\"shell\",\"command\":\"");
    end = append_text(end, command);  // digits, blanks and a path: nothing to escape
    end = append_text(end, "\",\"pid\":");
    end = append_decimal(end, static_cast<std::uint64_t>(own_pid()));
    end = append_text(end, "}\n");
    write_log_line(line, static_cast<std::size_t>(end - line));
}

// dash's complaint, "sh: 1: " and the text, in one write to standard error.
void complain(const char* first, const char* second = "", const char* third = "",
              const char* fourth = "") {
    char line[256];
    char* end = line;
    for (const char* part : {"sh: 1: ", first, second, third, fourth, "\n"}) {
        end = append_text(end, part);
    }
    (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
}

// What dash does for "echo TEXT > PATH": its exit status.
int run_like_dash(const EchoCommand& echo) {
    int fd = -1;
    do {
        fd = open(echo.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // dash names a missing directory in its own words, every other reason as strerror.
        const int error = errno;
        const char* reason =
            error == ENOENT || error == ENOTDIR ? "Directory nonexistent" : strerrordesc_np(error);
        complain("cannot create ", echo.path, ": ", reason != nullptr ? reason : "Unknown error");
        return 2;
    }
    const std::size_t length = std::strlen(echo.text);
    std::size_t written = 0;
    bool failed = false;
    while (written < length) {
        const ssize_t count = write(fd, echo.text + written, length - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            failed = true;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    close(fd);
    if (failed) {
        // Whatever the reason, dash's echo reports a failed write of its output so.
        complain("echo: echo: I/O error");
        return 1;
    }
    return 0;
}

// The command as system() runs it. system() ignores SIGINT and SIGQUIT in the caller while
// the shell runs, which drops those already pending; the shell, with the caller's mask and
// the default actions (unless the caller ignores them), dies of one that arrives meanwhile.
int serve(const char* command, const EchoCommand& echo) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGQUIT);
    sigset_t caller_mask;
    pthread_sigmask(SIG_BLOCK, &stops, &caller_mask);
    const timespec no_wait{};
    while (sigtimedwait(&stops, nullptr, &no_wait) > 0) {
    }

    log_command(command);
    const int saved_errno = errno;
    const int exit_status = run_like_dash(echo);
    errno = saved_errno;

    int killed_by = 0;
    for (int signal_number; (signal_number = sigtimedwait(&stops, nullptr, &no_wait)) > 0;) {
        struct sigaction action {};
        sigaction(signal_number, nullptr, &action);
        if (killed_by == 0 && action.sa_handler != SIG_IGN &&
            sigismember(&caller_mask, signal_number) == 0) {
            killed_by = signal_number;
        }
    }
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    errno = saved_errno;
    // The status word waitpid gives for a shell that exited, or that a signal ended.
    return killed_by != 0 ? killed_by : exit_status << 8;
}

// The command of a spawn exactly as "/bin/sh -c COMMAND" with nothing else asked of the spawn
// (no file actions, no attributes) and "sh" for $0, which dash names in its complaints;
// nullptr for any other spawn.
const char* shell_command(const char* path, const posix_spawn_file_actions_t* actions,
                          const posix_spawnattr_t* attributes, char* const argv[]) {
    if (path == nullptr || std::strcmp(path, "/bin/sh") != 0 || actions != nullptr ||
        attributes != nullptr || argv == nullptr || argv[0] == nullptr ||
        std::strcmp(argv[0], "sh") != 0 || argv[1] == nullptr || std::strcmp(argv[1], "-c") != 0 ||
        argv[2] == nullptr || argv[3] != nullptr) {
        return nullptr;
    }
    return argv[2];
}

// The status word of a spawned command that was served and not yet waited for; the process
// has one at a time (a second spawn meanwhile goes to the real shell).
constexpr int kNoServedChild = -1;
constexpr int kServing = -2;
constinit std::atomic<int> served_child_status{kNoServedChild};

}  // namespace

// A served spawn runs in the calling process and gives the caller's own process id, which is
// never one of its children, as the child's. A stop signal that arrives meanwhile reaches the
// caller as it would; the shell it would also have reached, had the terminal sent it to the
// whole group, is taken to have finished first.
SIMCLOCK_EXPORT int posix_spawn(pid_t* pid, const char* path,
                                const posix_spawn_file_actions_t* actions,
                                const posix_spawnattr_t* attributes, char* const argv[],
                                char* const envp[]) {
    const char* command = shell_command(path, actions, attributes, argv);
    EchoCommand echo{};
    int none = kNoServedChild;
    if (command == nullptr || !serving() || !parse_echo_command(command, echo) ||
        !served_child_status.compare_exchange_strong(none, kServing)) {
        return real_posix_spawn.get()(pid, path, actions, attributes, argv, envp);
    }
    const ErrnoGuard keep_errno;
    log_command(command);
    served_child_status.store(run_like_dash(echo) << 8);
    if (pid != nullptr) {
        *pid = own_pid();
    }
    return 0;
}

SIMCLOCK_EXPORT pid_t waitpid(pid_t pid, int* status, int options) {
    if (served_child_status.load() >= 0 && pid == own_pid()) {
        const int word = served_child_status.exchange(kNoServedChild);
        if (status != nullptr) {
            *status = word;
        }
        return pid;
    }
    return real_waitpid.get()(pid, status, options);
}

SIMCLOCK_EXPORT int system(const char* command) {
    EchoCommand echo{};
    if (command == nullptr || !serving() || !parse_echo_command(command, echo)) {
        return real_system.get()(command);
    }
    return serve(command, echo);
}
