// SPDX-License-Identifier: MIT
#include "bench_support.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Collects call durations while a benchmark runs and turns them into counters when the collector
// is destroyed, so the results appear at the end of its scope. The bare operations report failure
// through their return value and print nothing, while the namespace functions print the errno text
// and return false. enter_tmpfs_gpio goes through enter_private_mounts first, which keeps its
// tmpfs out of the mounts other processes see.
extern char** environ;

namespace bench {

// Runs after the timing loop, so sorting costs no measured time. With no samples it sets no
// counters, which also keeps size() - 1 from wrapping around.
CallTimes::~CallTimes() {
    if (samples_.empty()) {
        return;
    }
    std::sort(samples_.begin(), samples_.end());
    const auto at = [this](double fraction) {
        // The index is rounded down: with 10 samples, 0.5 * 9 = 4.5 picks index 4 and 0.99 * 9 =
        // 8.91 picks index 8.
        const auto index =
            static_cast<std::size_t>(fraction * static_cast<double>(samples_.size() - 1));
        return static_cast<double>(samples_[index]);
    };
    state_.counters["median_ns"] = at(0.5);
    state_.counters["p99_ns"] = at(0.99);
    state_.counters["samples"] = static_cast<double>(samples_.size());
}

void CallTimes::add(int64_t start_ns, int64_t end_ns) {
    samples_.push_back(end_ns - start_ns);
    // Google Benchmark takes manual time in seconds, hence the factor: 2500 ns becomes 0.0000025.
    state_.SetIterationTime(static_cast<double>(end_ns - start_ns) * 1e-9);
}

int bare_read(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[33];
    const ssize_t count = ::read(fd, text, 32);
    ::close(fd);
    // Only the first character counts, so "1\n" gives 1; an empty file gives -1, as a failed read
    // does.
    return count > 0 ? text[0] - '0' : -1;
}

int bare_write(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    ::close(fd);
    return written ? 0 : -1;
}

// Returns the raw wait status, not the exit code: a command that exits with 1 gives 256. -1 means
// that no shell was started.
int spawn_shell(const char* command) {
    char shell[] = "sh";
    char dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {shell, dash_c, text.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string value_path(int line) {
    return "/sys/class/gpio/gpio" + std::to_string(line) + "/value";
}

namespace {

bool write_text(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

bool refuse(const std::string& what) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

bool enter_private_mounts() {
    static bool entered = false;
    if (entered) {
        return true;
    }
    // As root a mount namespace alone; otherwise inside a user namespace of our own.
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            return refuse("cannot make a private mount namespace");
        }
    } else {
        // Both ids are read before unshare, because in a new user namespace without mappings they
        // read as the overflow id.
        const std::string uid = std::to_string(geteuid());
        const std::string gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return refuse("cannot make a private mount namespace");
        }
        // The order matters: without privilege, the kernel accepts a gid_map only after setgroups
        // is denied. Each map has one entry, so user 1000 becomes root inside through "0 1000 1".
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + uid + " 1\n") ||
            !write_text("/proc/self/gid_map", "0 " + gid + " 1\n")) {
            return refuse("cannot map the user into its namespace");
        }
    }
    // A new mount namespace can still share propagation with the old one; without this step, later
    // mounts could show up outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return refuse("cannot make the mounts private");
    }
    entered = true;
    return true;
}

bool enter_tmpfs_gpio() {
    if (!enter_private_mounts()) {
        return false;
    }
    // /sys/class/gpio need not exist, so all of /sys/class is covered.
    if (mount("bench", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
        return refuse("cannot cover /sys/class with a tmpfs");
    }
    const std::string gpio = "/sys/class/gpio";
    if (mkdir(gpio.c_str(), 0755) != 0 || !write_text(gpio + "/export", "") ||
        !write_text(gpio + "/unexport", "")) {
        return refuse("cannot make " + gpio);
    }
    for (int line = 79; line <= 82; ++line) {
        const std::string dir = gpio + "/gpio" + std::to_string(line);
        if (mkdir(dir.c_str(), 0755) != 0 || !write_text(dir + "/direction", "in") ||
            !write_text(dir + "/edge", "none") || !write_text(dir + "/value", "0\n")) {
            return refuse("cannot make " + dir);
        }
    }
    return true;
}

bool take_flag(int& argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i) {
        if (name == argv[i]) {
            for (int j = i; j < argc; ++j) {
                // The shift runs up to argv[argc], so the closing null pointer moves too: {prog,
                // flag, a, null} becomes {prog, a, null}. Only the first match is removed.
                argv[j] = argv[j + 1];
            }
            --argc;
            return true;
        }
    }
    return false;
}

}  // namespace bench
