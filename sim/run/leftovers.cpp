// SPDX-License-Identifier: MIT
#include "leftovers.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace simboard {
namespace {

// Removes what one record names ("DEVICE:INODE:PATH"): a name only this run makes at once,
// another only while it is still the file the run gave it to. Only calls that are safe after
// a fork of a process with threads.
void remove_recorded(const char* record) {
    unsigned long long fields[2] = {0, 0};
    for (unsigned long long& field : fields) {
        for (; *record >= '0' && *record <= '9'; ++record) {
            field = field * 10 + static_cast<unsigned>(*record - '0');
        }
        if (*record++ != ':') {
            return;  // not a whole record
        }
    }
    struct stat now {};
    if (fields[1] == 0 ||
        (lstat(record, &now) == 0 && now.st_dev == fields[0] && now.st_ino == fields[1])) {
        unlink(record);
    }
}

// The watchdog's life: collect records until simboard is gone (the pipe's end), then remove
// what they name. Only calls that are safe after a fork of a process with threads.
[[noreturn]] void watch(int from) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        signal(signal_number, SIG_IGN);
    }
    // Room for the run's few records, each a path of up to PATH_MAX and its identity.
    char records[4 * (PATH_MAX + 64)];
    size_t held = 0;
    for (;;) {
        char overflow[256];
        // A record that finds no room is lost, but the pipe is still read to its end.
        const bool full = held == sizeof(records) - 1;
        ssize_t n = full ? ::read(from, overflow, sizeof(overflow))
                         : ::read(from, records + held, sizeof(records) - 1 - held);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (full) {
            continue;
        }
        held += static_cast<size_t>(n);
        // An empty record, "\0" at the start or after another's end: forget all before it.
        for (size_t i = 0; i < held; ++i) {
            if (records[i] == '\0' && (i == 0 || records[i - 1] == '\0')) {
                std::memmove(records, records + i + 1, held - i - 1);
                held -= i + 1;
                i = static_cast<size_t>(-1);
            }
        }
    }
    size_t start = 0;
    for (size_t i = 0; i < held; ++i) {
        if (records[i] == '\0') {
            remove_recorded(records + start);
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
    add_record("0:0:" + path);
}

void Leftovers::add(const std::string& path, const struct stat& identity) {
    add_record(std::to_string(identity.st_dev) + ":" + std::to_string(identity.st_ino) + ":" +
               path);
}

void Leftovers::add_record(const std::string& record) {
    records_.append(record).push_back('\0');
    if (pipe_ >= 0) {
        // With its end in the same write: a part that simboard's end cuts off is no record.
        (void)!::write(pipe_, record.c_str(), record.size() + 1);
    }
}

void Leftovers::remove_all() {
    std::string_view rest = records_;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        remove_recorded(std::string(rest.substr(0, end)).c_str());
        rest.remove_prefix(end + 1);
    }
    records_.clear();
    // Gone, so that the watchdog does not remove a file another run made at the same path.
    if (pipe_ >= 0) {
        (void)!::write(pipe_, "", 1);
    }
}

}  // namespace simboard
