// SPDX-License-Identifier: MIT
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "exec_words.h"

// Starts one program with fork and exec, feeds and drains its streams through pipes or files, and
// turns its end into a status, captured text and processor time. The constructor launches; after
// that, progress happens only inside running(), which reads what is ready, enforces the deadline
// and tries to reap, so a caller has to keep calling it, directly or through wait() or
// await_while_running(). ended_ records that there is nothing left to reap, and a descriptor
// member of -1 means that stream is closed or was never piped.
extern char** environ;

namespace test_support {
namespace {

int open_output(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options)
    : deadline_(std::chrono::steady_clock::now() + options.deadline),
      out_sink_(options.out_sink),
      err_sink_(options.err_sink) {
    // Mutable copies, because execvpe takes pointers to non-const characters. Both arrays are
    // built before the fork, so the child has nothing to allocate before it execs.
    std::vector<std::string> words = argv;
    std::vector<std::string> variables = options.environment;
    std::vector<char*> arguments = exec_words::pointers(words);
    std::vector<char*> environment = exec_words::pointers(variables);

    // The child's ends of its streams, opened before the fork.
    int streams[3] = {-1, -1, -1};
    int pipe_ends[2];
    if (options.input == Input::kNull) {
        streams[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
        streams[0] = pipe_ends[0];
        in_fd_ = pipe_ends[1];
    }
    // A stream sent to a file gets no pipe: its reader stays -1, so collect() skips it and its
    // text in the result stays empty.
    const std::string* files[2] = {&options.out_file, &options.err_file};
    int* readers[2] = {&out_fd_, &err_fd_};
    for (int i = 0; i < 2; ++i) {
        if (!files[i]->empty()) {
            streams[i + 1] = open_output(*files[i]);
        } else if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
            streams[i + 1] = pipe_ends[1];
            *readers[i] = pipe_ends[0];
        }
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The descriptors were opened close-on-exec; the copies dup2 makes are not, so the program
        // keeps 0, 1 and 2 without the originals.
        for (int i = 0; i < 3; ++i) {
            dup2(streams[i], i);
        }
        execvpe(arguments[0], arguments.data(), environment.data());
        // _exit rather than exit: the forked copy must not run the test process's exit handlers or
        // flush its buffered output a second time.
        _exit(127);
    }
    // The parent gives up its copies of the child's ends. If it kept a pipe's write end, reading
    // that pipe would never reach the end of the file.
    for (int fd : streams) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    result_.pid = pid_;
    // A failed fork counts as ended with status -1. Otherwise the destructor would call kill with
    // pid -1, which signals every process this one may signal.
    if (pid_ < 0) {
        ended_ = true;
        return;
    }
    // Closing after the text gives the program its end of file. With kOpenPipe the write end stays
    // open instead, until reap() closes it.
    if (options.input == Input::kText) {
        ssize_t ignored = ::write(in_fd_, options.input_text.data(), options.input_text.size());
        (void)ignored;
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

Child::~Child() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    for (int fd : {out_fd_, err_fd_, in_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Makes at most one read per stream, into the sink if one is set and otherwise into the result.
// poll ignores negative descriptors, so a closed stream can keep its place in the array.
void Child::collect(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string* kept[2] = {&result_.out, &result_.err};
    const std::function<void(std::string_view)>* sinks[2] = {&out_sink_, &err_sink_};
    int* owners[2] = {&out_fd_, &err_fd_};
    // The sleep is capped at 10 ms, so the 200 ms that wait() passes does not delay noticing the
    // end.
    if (out_fd_ < 0 && err_fd_ < 0) {
        // Nothing to read: look again soon for the end of the program.
        usleep(static_cast<useconds_t>(std::min(timeout_ms, 10)) * 1000);
        return;
    }
    if (poll(fds, 2, timeout_ms) <= 0) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        // A hang-up can come without POLLIN; the read then returns 0, which is what closes the
        // descriptor.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[65536];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0 && *sinks[i]) {
            (*sinks[i])(std::string_view(buffer, static_cast<size_t>(n)));
        } else if (n > 0) {
            kept[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            *owners[i] = -1;
        }
    }
}

// Returns true once the program has been collected. Without blocking, wait4 gives 0 while it still
// runs, which differs from pid_ and so returns false. Death by SIGKILL (9) becomes status 137.
bool Child::reap(bool block) {
    int raw = 0;
    pid_t got = 0;
    rusage usage{};
    while ((got = wait4(pid_, &raw, block ? 0 : WNOHANG, &usage)) < 0 && errno == EINTR) {
    }
    if (got != pid_) {
        return false;
    }
    ended_ = true;
    result_.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    result_.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
    return true;
}

// Collects before looking at ended_, so calls after the end still drain what is left in the pipes;
// wait() depends on this.
bool Child::running(int timeout_ms) {
    collect(timeout_ms);
    if (ended_) {
        return false;
    }
    // A terminated board ends its command and what that started; one that does not end in
    // time is killed.
    auto now = std::chrono::steady_clock::now();
    if (!terminated_ && now > deadline_) {
        kill(pid_, SIGTERM);
        terminated_ = true;
    }
    // With the default deadline of 120 s, SIGTERM goes out after 120 s and SIGKILL after 125 s.
    // The flags keep each signal from being sent twice.
    if (!killed_ && now > deadline_ + std::chrono::seconds(5)) {
        kill(pid_, SIGKILL);
        killed_ = true;
    }
    return !reap(false);
}

ChildResult Child::wait() {
    // Both streams to their ends, so that neither fills up and stalls the program; past the
    // deadline, whatever the program left running may keep them open.
    while (running(200) ||
           ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < deadline_)) {
    }
    return result_;
}

Awaited await_while_running(const std::function<bool()>& check, Child& child,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (check()) {
            return Awaited::kHeld;
        }
        // This call is also the pause between checks, and it keeps the pipes drained so that the
        // program cannot stall on a full one.
        if (!child.running(10)) {
            // What the program did last may be what the check looks for.
            return check() ? Awaited::kHeld : Awaited::kEnded;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return Awaited::kTimedOut;
        }
    }
}

// The check runs before the clock is looked at, so it is tried at least once even with a timeout
// of zero.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    return Child(argv, options).wait();
}

std::vector<std::string> current_environment() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
    }
    return variables;
}

}  // namespace test_support
