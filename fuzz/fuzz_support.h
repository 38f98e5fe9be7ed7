// SPDX-License-Identifier: MIT
// What every fuzz target needs: a failed invariant that stops the run loudly, and the
// standard descriptors pointed elsewhere while the code under test prints.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

// An invariant that failed is a finding: libFuzzer saves the input when the process aborts.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

inline void check(bool holds, const std::string& what) {
    if (!holds) {
        fail(what);
    }
}

// Points one standard descriptor at another file for the life of the object.
class Redirect {
  public:
    Redirect(int standard_fd, int to_fd) : standard_fd_(standard_fd) {
        flush();
        saved_fd_ = dup(standard_fd_);
        dup2(to_fd, standard_fd_);
    }
    ~Redirect() {
        flush();
        dup2(saved_fd_, standard_fd_);
        close(saved_fd_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

  private:
    // stdio buffers must reach the descriptor they were written for.
    static void flush() {
        std::fflush(stdout);
        std::fflush(stderr);
    }

    int standard_fd_;
    int saved_fd_ = -1;
};

// /dev/null, opened once per process.
inline int null_fd() {
    static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// An anonymous in-memory file that collects what one call prints.
class Capture {
  public:
    Capture() : fd_(memfd_create("fuzz-output", MFD_CLOEXEC)) {}
    ~Capture() { close(fd_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int fd() const { return fd_; }
    void clear() {
        ftruncate(fd_, 0);
        lseek(fd_, 0, SEEK_SET);
    }
    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        ssize_t got = 0;
        while ((got = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        return out;
    }

  private:
    int fd_;
};

}  // namespace fuzzing
