// SPDX-License-Identifier: MIT
// poll, ppoll, select, pselect, epoll_wait and epoll_pwait under the virtual clock, when they
// wait on a file of the board (a FUSE file, or a GPIO request's descriptor) with a timeout: the
// timeout is board time, as a sleep's is, and board time runs on to the next change the board has
// due on a line some program waits on (SharedClock::next_wake_ns), so that a program that only
// waits for an edge gets it at its board time instead of waiting in real time for a clock that
// stands still. Each round looks at the files for a real millisecond, in which the board wakes the
// waiter when it takes the change. Every other wait is the C library's own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clock/simclock_layout.h"
#include "clock/simclock_preload.h"
#include "command_waiters.h"

using simclock::is_paced;
using simclock::SharedClock;
using simclock::preload::append_decimal;
using simclock::preload::append_text;
using simclock::preload::begin_wait;
using simclock::preload::BoardTimeHold;
using simclock::preload::command_waits;
using simclock::preload::earliest_deadline;
using simclock::preload::end_wait;
using simclock::preload::ErrnoGuard;
using simclock::preload::RealFunction;
using simclock::preload::set_looking;
using simclock::preload::shared_clock;
using simclock::preload::sleep_until;

namespace {

constexpr long kFuseSuperMagic = 0x65735546;
constexpr std::int64_t kNsPerMicrosecond = 1'000;
constexpr std::int64_t kNsPerMillisecond = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The real time of one look at the files.
constexpr int kLookMs = 1;
// ... when nothing is due and the wait has no end: only another process or the control input
// can end it.
constexpr int kIdleLookMs = 10;

constinit RealFunction<int (*)(pollfd*, nfds_t, int)> real_poll{"poll"};
constinit RealFunction<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)> real_ppoll{
    "ppoll"};
constinit RealFunction<int (*)(pollfd*, nfds_t, int, std::size_t)> real_poll_chk{"__poll_chk"};
constinit RealFunction<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, std::size_t)>
    real_ppoll_chk{"__ppoll_chk"};
constinit RealFunction<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)> real_select{"select"};
constinit RealFunction<int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>
    real_pselect{"pselect"};
constinit RealFunction<int (*)(int, epoll_event*, int, int)> real_epoll_wait{"epoll_wait"};
constinit RealFunction<int (*)(int, epoll_event*, int, int, const sigset_t*)> real_epoll_pwait{
    "epoll_pwait"};

// A file of the board's FUSE filesystem, or a GPIO request's descriptor, whose peer is the
// board's socket.
bool is_board_file(int fd) {
    if (fd < 0) {
        return false;
    }
    const ErrnoGuard keep_errno;
    struct statfs filesystem {};
    if (fstatfs(fd, &filesystem) != 0) {
        return false;
    }
    if (filesystem.f_type == kFuseSuperMagic) {
        return true;
    }
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    const std::size_t prefix = std::strlen(simclock::kBoardSocketPrefix);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
           peer.sun_family == AF_UNIX && size > offsetof(sockaddr_un, sun_path) + prefix &&
           peer.sun_path[0] == '\0' &&
           std::memcmp(peer.sun_path + 1, simclock::kBoardSocketPrefix, prefix) == 0;
}

bool polls_board_file(const pollfd* fds, nfds_t count) {
    for (nfds_t i = 0; fds != nullptr && i < count; ++i) {
        if (is_board_file(fds[i].fd)) {
            return true;
        }
    }
    return false;
}

bool selects_board_file(int count, const fd_set* read, const fd_set* write, const fd_set* except) {
    for (int fd = 0; fd < count; ++fd) {
        if (((read != nullptr && FD_ISSET(fd, read)) || (write != nullptr && FD_ISSET(fd, write)) ||
             (except != nullptr && FD_ISSET(fd, except))) &&
            is_board_file(fd)) {
            return true;
        }
    }
    return false;
}

// Whether the sets name any descriptor: select on none is a sleep in real time.
bool selects_any_file(int count, const fd_set* read, const fd_set* write, const fd_set* except) {
    for (int fd = 0; fd < count; ++fd) {
        if ((read != nullptr && FD_ISSET(fd, read)) || (write != nullptr && FD_ISSET(fd, write)) ||
            (except != nullptr && FD_ISSET(fd, except))) {
            return true;
        }
    }
    return false;
}

// Whether an epoll instance watches a file of the board: its "tfd:" lines in
// /proc/self/fdinfo name the watched descriptors.
bool epoll_watches_board_file(int epoll_fd) {
    const ErrnoGuard keep_errno;
    char path[64];
    char* end = append_text(path, "/proc/self/fdinfo/");
    end = append_decimal(end, static_cast<std::uint64_t>(epoll_fd < 0 ? 0 : epoll_fd));
    *end = '\0';
    const int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return false;
    }
    char text[8192];
    std::size_t size = 0;
    ssize_t got = 0;
    while (size < sizeof(text) - 1 &&
           (got = read(info, text + size, sizeof(text) - 1 - size)) > 0) {
        size += static_cast<std::size_t>(got);
    }
    close(info);
    text[size] = '\0';
    for (const char* at = std::strstr(text, "tfd:"); at != nullptr;
         at = std::strstr(at + 1, "tfd:")) {
        const char* digit = at + 4;
        while (*digit == ' ' || *digit == '\t') {
            ++digit;
        }
        int fd = 0;
        for (; *digit >= '0' && *digit <= '9'; ++digit) {
            fd = fd * 10 + (*digit - '0');
        }
        if (is_board_file(fd)) {
            return true;
        }
    }
    return false;
}

std::int64_t timespec_ns(const timespec* timeout) {
    if (timeout == nullptr) {
        return -1;
    }
    return static_cast<std::int64_t>(timeout->tv_sec) * kNsPerSecond + timeout->tv_nsec;
}

bool valid(const timespec* timeout) {
    return timeout == nullptr ||
           (timeout->tv_sec >= 0 && timeout->tv_nsec >= 0 && timeout->tv_nsec < kNsPerSecond &&
            timeout->tv_sec < INT64_MAX / kNsPerSecond - 1);
}

// Waits as look(real_ms) does, for at most timeout_ns of board time (negative: no end), and
// returns what the last look returned (0 when the board time ran out). Board time moves on
// only while the whole command waits, to the earliest of every waiter's deadline and the
// board's next change, and never past a change a woken waiter has yet to read.
template <typename Look>
int wait_in_board_time(SharedClock& clock, const char* function, std::int64_t timeout_ns,
                       Look look) {
    const std::uint64_t start = clock.elapsed_ns.load(std::memory_order_acquire);
    const std::uint64_t deadline =
        timeout_ns < 0 ? simclock::kNoWake : start + static_cast<std::uint64_t>(timeout_ns);
    const int slot = begin_wait(clock, deadline);
    BoardTimeHold hold;
    int result = 0;
    for (;;) {
        std::uint64_t next = clock.next_wake_ns.load(std::memory_order_acquire);
        const bool idle = next == simclock::kNoWake && deadline == simclock::kNoWake;
        set_looking(clock, slot, true);
        result = look(idle ? kIdleLookMs : kLookMs);
        if (result != 0) {
            break;  // ready, or failed (EINTR among others): running again from here on
        }
        set_looking(clock, slot, false);
        const std::uint64_t now = clock.elapsed_ns.load(std::memory_order_acquire);
        if (now >= deadline) {
            break;
        }
        // Published when the board answered the look, or since.
        next = hold.limit(clock, now);
        if (next <= now || !command_waits(clock)) {
            continue;  // held, or someone of the command still runs
        }
        // What became ready while the command was looked at (another thread's answer to this
        // one, say) comes first.
        if ((result = look(0)) != 0) {
            break;
        }
        const std::uint64_t earliest = earliest_deadline(clock);
        std::uint64_t target = next < earliest ? next : earliest;
        target = target < deadline ? target : deadline;
        if (target == simclock::kNoWake || target <= now) {
            continue;
        }
        if (is_paced(clock)) {
            // A look in between each millisecond, so that control input is seen as it comes.
            const std::uint64_t step = static_cast<std::uint64_t>(kLookMs) * kNsPerMillisecond;
            target = target - now > step ? now + step : target;
        }
        sleep_until(clock, function, target);
    }
    end_wait(clock, slot);
    return result;
}

timespec look_timespec(int ms) {
    return timespec{.tv_sec = 0, .tv_nsec = static_cast<long>(ms * kNsPerMillisecond)};
}

}  // namespace

SIMCLOCK_EXPORT int poll(pollfd* fds, nfds_t count, int timeout_ms) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr || timeout_ms == 0 || count == 0 ||
        (timeout_ms < 0 && !polls_board_file(fds, count))) {
        return real_poll.get()(fds, count, timeout_ms);
    }
    const std::int64_t timeout_ns = timeout_ms < 0 ? -1 : timeout_ms * kNsPerMillisecond;
    return wait_in_board_time(*clock, "poll", timeout_ns,
                              [&](int look_ms) { return real_poll.get()(fds, count, look_ms); });
}

SIMCLOCK_EXPORT int ppoll(pollfd* fds, nfds_t count, const timespec* timeout,
                          const sigset_t* mask) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr || !valid(timeout) || timespec_ns(timeout) == 0 || count == 0 ||
        (timeout == nullptr && !polls_board_file(fds, count))) {
        return real_ppoll.get()(fds, count, timeout, mask);
    }
    return wait_in_board_time(*clock, "ppoll", timespec_ns(timeout), [&](int look_ms) {
        const timespec look = look_timespec(look_ms);
        return real_ppoll.get()(fds, count, &look, mask);
    });
}

// The fortified forms programs built with _FORTIFY_SOURCE call (gpiomon does): the check,
// then the wait as above.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
SIMCLOCK_EXPORT int __poll_chk(pollfd* fds, nfds_t count, int timeout_ms, std::size_t size) {
    if (size / sizeof(*fds) < count) {
        return real_poll_chk.get()(fds, count, timeout_ms, size);  // it ends the program
    }
    return poll(fds, count, timeout_ms);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
SIMCLOCK_EXPORT int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout,
                                const sigset_t* mask, std::size_t size) {
    if (size / sizeof(*fds) < count) {
        return real_ppoll_chk.get()(fds, count, timeout, mask, size);
    }
    return ppoll(fds, count, timeout, mask);
}

// select's descriptor sets are results too: each look starts from the caller's sets again.
SIMCLOCK_EXPORT int select(int count, fd_set* read, fd_set* write, fd_set* except,
                           timeval* timeout) {
    SharedClock* clock = shared_clock();
    const bool valid_timeout =
        timeout == nullptr || (timeout->tv_sec >= 0 && timeout->tv_usec >= 0 &&
                               timeout->tv_sec < INT64_MAX / kNsPerSecond - 1);
    if (clock == nullptr || !valid_timeout || count < 0 || count > FD_SETSIZE ||
        (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0) ||
        !selects_any_file(count, read, write, except) ||
        (timeout == nullptr && !selects_board_file(count, read, write, except))) {
        return real_select.get()(count, read, write, except, timeout);
    }
    const std::int64_t timeout_ns =
        timeout == nullptr ? -1
                           : static_cast<std::int64_t>(timeout->tv_sec) * kNsPerSecond +
                                 static_cast<std::int64_t>(timeout->tv_usec) * kNsPerMicrosecond;
    fd_set wanted[3];
    fd_set* sets[3] = {read, write, except};
    for (int i = 0; i < 3; ++i) {
        if (sets[i] != nullptr) {
            wanted[i] = *sets[i];
        }
    }
    const std::uint64_t start = clock->elapsed_ns.load(std::memory_order_acquire);
    const int result = wait_in_board_time(*clock, "select", timeout_ns, [&](int look_ms) {
        for (int i = 0; i < 3; ++i) {
            if (sets[i] != nullptr) {
                *sets[i] = wanted[i];
            }
        }
        timeval look{.tv_sec = 0, .tv_usec = look_ms * 1000};
        return real_select.get()(count, read, write, except, &look);
    });
    if (timeout != nullptr) {
        // Linux leaves the time not slept in the timeout.
        const std::uint64_t now = clock->elapsed_ns.load(std::memory_order_acquire);
        const std::uint64_t slept = now - start;
        const std::int64_t left = static_cast<std::uint64_t>(timeout_ns) > slept
                                      ? timeout_ns - static_cast<std::int64_t>(slept)
                                      : 0;
        timeout->tv_sec = static_cast<time_t>(left / kNsPerSecond);
        timeout->tv_usec = static_cast<suseconds_t>(left % kNsPerSecond / kNsPerMicrosecond);
    }
    return result;
}

SIMCLOCK_EXPORT int pselect(int count, fd_set* read, fd_set* write, fd_set* except,
                            const timespec* timeout, const sigset_t* mask) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr || !valid(timeout) || timespec_ns(timeout) == 0 || count < 0 ||
        count > FD_SETSIZE || !selects_any_file(count, read, write, except) ||
        (timeout == nullptr && !selects_board_file(count, read, write, except))) {
        return real_pselect.get()(count, read, write, except, timeout, mask);
    }
    fd_set wanted[3];
    fd_set* sets[3] = {read, write, except};
    for (int i = 0; i < 3; ++i) {
        if (sets[i] != nullptr) {
            wanted[i] = *sets[i];
        }
    }
    return wait_in_board_time(*clock, "pselect", timespec_ns(timeout), [&](int look_ms) {
        for (int i = 0; i < 3; ++i) {
            if (sets[i] != nullptr) {
                *sets[i] = wanted[i];
            }
        }
        const timespec look = look_timespec(look_ms);
        return real_pselect.get()(count, read, write, except, &look, mask);
    });
}

SIMCLOCK_EXPORT int epoll_wait(int epoll_fd, epoll_event* events, int most, int timeout_ms) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr || timeout_ms == 0 ||
        (timeout_ms < 0 && !epoll_watches_board_file(epoll_fd))) {
        return real_epoll_wait.get()(epoll_fd, events, most, timeout_ms);
    }
    const std::int64_t timeout_ns = timeout_ms < 0 ? -1 : timeout_ms * kNsPerMillisecond;
    return wait_in_board_time(*clock, "epoll_wait", timeout_ns, [&](int look_ms) {
        return real_epoll_wait.get()(epoll_fd, events, most, look_ms);
    });
}

SIMCLOCK_EXPORT int epoll_pwait(int epoll_fd, epoll_event* events, int most, int timeout_ms,
                                const sigset_t* mask) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr || timeout_ms == 0 ||
        (timeout_ms < 0 && !epoll_watches_board_file(epoll_fd))) {
        return real_epoll_pwait.get()(epoll_fd, events, most, timeout_ms, mask);
    }
    const std::int64_t timeout_ns = timeout_ms < 0 ? -1 : timeout_ms * kNsPerMillisecond;
    return wait_in_board_time(*clock, "epoll_pwait", timeout_ns, [&](int look_ms) {
        return real_epoll_pwait.get()(epoll_fd, events, most, look_ms, mask);
    });
}
