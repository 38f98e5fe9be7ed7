// SPDX-License-Identifier: MIT
#include "leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace simboard {
namespace {

// The watchdog's life: collect paths until simboard is gone (the pipe's end), then remove
// them. Only calls that are safe after a fork of a process with threads.
[[noreturn]] void watch(int from) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        signal(signal_number, SIG_IGN);
    }
    char paths[16384];
    size_t held = 0;
    for (;;) {
        ssize_t n = ::read(from, paths + held, sizeof(paths) - 1 - held);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        held += static_cast<size_t>(n);
        // An empty path, "\0" at the start or after another's end: forget all before it.
        for (size_t i = 0; i < held; ++i) {
            if (paths[i] == '\0' && (i == 0 || paths[i - 1] == '\0')) {
                std::memmove(paths, paths + i + 1, held - i - 1);
                held -= i + 1;
                i = static_cast<size_t>(-1);
            }
        }
    }
    size_t start = 0;
    for (size_t i = 0; i < held; ++i) {
        if (paths[i] == '\0') {
            unlink(paths + start);
            start = i + 1;
        }
    }
    _exit(0);
}

}  // namespace

bool Leftovers::start(std::string& error) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot make the watchdog's pipe: ") + std::strerror(errno);
        return false;
    }
    // Twice forked, so that the watchdog is nobody's child here: the end of the run, which
    // ends simboard's children, leaves it.
    pid_t middle = fork();
    if (middle < 0) {
        error = std::string("cannot start the watchdog: ") + std::strerror(errno);
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (middle == 0) {
        setsid();  // out of simboard's group and session: their signals leave it
        if (fork() == 0) {
            // None of the run's files held open: the board's device, the log, the terminal.
            if (ends[0] > 0) {
                close_range(0, static_cast<unsigned>(ends[0]) - 1, 0);
            }
            close_range(static_cast<unsigned>(ends[0]) + 1, ~0U, 0);
            watch(ends[0]);
        }
        _exit(0);
    }
    ::close(ends[0]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    pipe_ = ends[1];
    return true;
}

void Leftovers::add(const std::string& path) {
    paths_.append(path).push_back('\0');
    if (pipe_ >= 0) {
        std::string message = path;
        message.push_back('\0');
        (void)!::write(pipe_, message.data(), message.size());
    }
}

void Leftovers::remove_all() {
    std::string_view rest = paths_;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        unlink(std::string(rest.substr(0, end)).c_str());
        rest.remove_prefix(end + 1);
    }
    paths_.clear();
    // Gone, so that the watchdog does not remove a file another run made at the same path.
    if (pipe_ >= 0) {
        (void)!::write(pipe_, "", 1);
    }
}

}  // namespace simboard
