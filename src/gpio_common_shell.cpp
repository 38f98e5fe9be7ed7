// SPDX-License-Identifier: MIT
// The shell runner of the sysfs way's echo commands, and the shells' complaints: each
// distinct one passed to standard error once, its repeats counted for the summary.
#include "gpio_common_shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gpio_common.h"

namespace {

// A routine that fails the same way every cycle makes the same complaint tens of thousands of
// times; the first of each is what a person needs.
struct Complaint {
    char text[200];
    long repeats;
};

constexpr std::size_t kKeptComplaints = 16;
std::array<Complaint, kKeptComplaints> complaints_{};
std::size_t complaint_count_ = 0;

void write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void pass_complaint(std::string_view line) {
    for (std::size_t i = 0; i < complaint_count_; ++i) {
        if (line == complaints_[i].text) {
            ++complaints_[i].repeats;
            return;
        }
    }
    write_all(STDERR_FILENO, line.data(), line.size());
    write_all(STDERR_FILENO, "\n", 1);
    // One too long to keep, or one past the kept ones, is passed every time.
    if (complaint_count_ < complaints_.size() && line.size() < sizeof complaints_[0].text) {
        Complaint& kept = complaints_[complaint_count_++];
        line.copy(kept.text, line.size());
        kept.text[line.size()] = '\0';
        kept.repeats = 0;
    }
}

// Passes on what a command wrote to its capture, line by line.
void pass_captured(int capture) {
    char buffer[1024];
    std::size_t held = 0;
    off_t offset = 0;
    for (;;) {
        const ssize_t count = pread(capture, buffer + held, sizeof buffer - held, offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        offset += count;
        held += static_cast<std::size_t>(count);
        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (buffer[i] == '\n') {
                pass_complaint(std::string_view(buffer + start, i - start));
                start = i + 1;
            }
        }
        if (start == 0 && held == sizeof buffer) {
            pass_complaint(std::string_view(buffer, held));  // a line longer than the buffer
            start = held;
        }
        std::memmove(buffer, buffer + start, held - start);
        held -= start;
    }
    if (held > 0) {
        pass_complaint(std::string_view(buffer, held));
    }
}

// Thousands grouped with commas, as a person reads a count: "30,999".
void format_count(long count, char* text, std::size_t size) {
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%ld", count);
    std::size_t used = 0;
    for (int i = 0; i < length && used + 2 < size; ++i) {
        if (i > 0 && (length - i) % 3 == 0) {
            text[used++] = ',';
        }
        text[used++] = digits[i];
    }
    text[used] = '\0';
}

}  // namespace

// Unlike system(), the program does not ignore SIGINT and SIGQUIT meanwhile: the terminal
// sends them to the shell and to the program alike, and one ignored while the shell ends
// would be lost, so that Ctrl-C would not stop the routine. A shell that died of one of them
// ends the program the same way (a stop point follows).
int gpio_run_shell(const char* command) {
    char shell_name[] = "sh";
    char option[] = "-c";
    char* argv[] = {shell_name, option, const_cast<char*>(command), nullptr};
    pid_t child = 0;
    int status = 127 << 8;  // a shell that cannot be started, as system() reports it
    // The shell takes the standard error the program has at the spawn; it points at a file
    // in memory for that moment only, so that whatever carries out the spawn writes there.
    const int capture = memfd_create("gpio_demo shell errors", MFD_CLOEXEC);
    const int own_errors = capture >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    const bool captured = own_errors >= 0 && dup2(capture, STDERR_FILENO) == STDERR_FILENO;
    const int spawned = posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ);
    if (own_errors >= 0) {
        dup2(own_errors, STDERR_FILENO);
        close(own_errors);
    }
    if (spawned == 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (captured) {
        pass_captured(capture);
    }
    if (capture >= 0) {
        close(capture);
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
        gpio_request_stop(WTERMSIG(status));
    }
    gpio_stop_point();
    return status;
}

void gpio_report_shell_repeats() {
    for (std::size_t i = 0; i < complaint_count_; ++i) {
        if (complaints_[i].repeats > 0) {
            char count[32];
            format_count(complaints_[i].repeats, count, sizeof count);
            std::fprintf(stderr, "gpio_demo: %s ... and %s more like it\n", complaints_[i].text,
                         count);
        }
    }
}
