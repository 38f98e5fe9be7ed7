// SPDX-License-Identifier: MIT
// libsimclock.so: preloaded into a command and its children, it replaces their sleeps and clock
// reads by the board's virtual clock (see simclock_layout.h). Without a usable SIMCLOCK_FILE
// every function passes through to the C library's own. sim/served adds, for the board, the
// shell commands it can serve and the waits on the board's files.
//
// It runs inside programs it knows nothing of, from their first instruction on: no exceptions,
// no allocation, no static constructors of objects, no locks; errno is kept as the caller left
// it except where a call fails.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "simclock_layout.h"
#include "simclock_preload.h"

using simclock::is_paced;
using simclock::SharedClock;
using simclock::preload::append_decimal;
using simclock::preload::append_text;
using simclock::preload::ErrnoGuard;
using simclock::preload::open_log;
using simclock::preload::own_pid;
using simclock::preload::RealFunction;
using simclock::preload::shared_clock;
using simclock::preload::sleep_until;
using simclock::preload::write_log_line;

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMicrosecond = 1'000;

constinit RealFunction<int (*)(clockid_t, timespec*)> real_clock_gettime{"clock_gettime"};
constinit RealFunction<int (*)(clockid_t, timespec*)> real_clock_getres{"clock_getres"};
constinit RealFunction<int (*)(timeval*, void*)> real_gettimeofday{"gettimeofday"};
constinit RealFunction<time_t (*)(time_t*)> real_time{"time"};
constinit RealFunction<int (*)(const timespec*, timespec*)> real_nanosleep{"nanosleep"};
constinit RealFunction<int (*)(clockid_t, int, const timespec*, timespec*)> real_clock_nanosleep{
    "clock_nanosleep"};
constinit RealFunction<unsigned (*)(unsigned)> real_sleep{"sleep"};
constinit RealFunction<int (*)(useconds_t)> real_usleep{"usleep"};

enum class InitState : int { kUnset, kBusy, kVirtual, kPassThrough };

constinit std::atomic<InitState> init_state{InitState::kUnset};
constinit SharedClock* shared_clock_mapping = nullptr;  // published by init_state (release)
constinit char log_path[PATH_MAX] = {};

constexpr int kLogUnopened = -1;
constexpr int kLogUnavailable = -2;
constinit std::atomic<int> log_fd{kLogUnopened};

// A clock file that is there but that this process may not open: a command the board
// started that changed its user (setpriv, su) to one that is not the file's. It would run
// on the real clock, unseen, while the board and the rest of the run keep board time; it is
// ended instead, with the reason. (The file stays its creator's alone: whoever may write it
// sets every waiting process's time.)
[[noreturn]] void refuse_unreachable_clock(const char* path, int error) {
    struct stat file {};
    const bool known = stat(path, &file) == 0;
    char owner[64] = "";
    if (known) {
        std::snprintf(owner, sizeof owner, " (the file is uid %u's, mode %04o)",
                      static_cast<unsigned>(file.st_uid),
                      static_cast<unsigned>(file.st_mode & 07777));
    }
    char line[PATH_MAX + 512];
    const int length = std::snprintf(
        line, sizeof line,
        "simclock: the virtual clock's file %s cannot be opened by pid %d (uid %u): %s%s; a "
        "command that changes its user cannot keep the virtual clock: run it as the user who "
        "runs the board, or with --clock=real\n",
        path, static_cast<int>(getpid()), static_cast<unsigned>(geteuid()), std::strerror(error),
        owner);
    if (length > 0) {
        (void)!write(STDERR_FILENO, line,
                     std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
    _exit(126);
}

constinit int inherited_log_fd = -1;

// A descriptor named by the variable that is open on a regular file (the same file as path,
// where path can be looked at); else -1.
int inherited_fd(const char* variable, const char* path) {
    const char* text = getenv(variable);
    if (text == nullptr || *text < '0' || *text > '9') {
        return -1;
    }
    int fd = 0;
    for (; *text >= '0' && *text <= '9' && fd < 1 << 20; ++text) {
        fd = fd * 10 + (*text - '0');
    }
    struct stat held {};
    if (*text != '\0' || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        return -1;
    }
    struct stat named {};
    if (path != nullptr && stat(path, &named) == 0 &&
        (named.st_dev != held.st_dev || named.st_ino != held.st_ino)) {
        return -1;
    }
    return fd;
}

SharedClock* map_shared_clock_from_environment() {
    const char* path = getenv(simclock::kFileEnv);
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    inherited_log_fd = inherited_fd(simclock::kLogFdEnv, getenv(simclock::kLogEnv));
    const char* log = getenv(simclock::kLogEnv);
    if (log != nullptr) {
        const std::size_t length = std::strlen(log);
        if (length < sizeof log_path) {
            std::memcpy(log_path, log, length + 1);
        }
    }
    // The descriptor the board left open is kept open, for the programs this one starts.
    const int inherited = inherited_fd(simclock::kFileFdEnv, path);
    const int fd = inherited >= 0 ? inherited : open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            refuse_unreachable_clock(path, errno);
        }
        return nullptr;
    }
    struct stat status {};
    void* mapping = MAP_FAILED;
    if (fstat(fd, &status) == 0 && status.st_size >= static_cast<off_t>(sizeof(SharedClock))) {
        mapping = mmap(nullptr, sizeof(SharedClock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (fd != inherited) {
        close(fd);
    }
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    auto* clock = static_cast<SharedClock*>(mapping);
    if (clock->magic.load(std::memory_order_acquire) != simclock::kMagic ||
        clock->version != simclock::kLayoutVersion) {
        munmap(mapping, sizeof(SharedClock));
        return nullptr;
    }
    return clock;
}

}  // namespace

// The first caller maps the clock; others wait.
SharedClock* simclock::preload::shared_clock() {
    InitState state = init_state.load(std::memory_order_acquire);
    if (state == InitState::kVirtual) {
        return shared_clock_mapping;
    }
    if (state == InitState::kPassThrough) {
        return nullptr;
    }
    if (init_state.compare_exchange_strong(state, InitState::kBusy, std::memory_order_acq_rel)) {
        const ErrnoGuard keep_errno;
        SharedClock* clock = map_shared_clock_from_environment();
        shared_clock_mapping = clock;
        init_state.store(clock != nullptr ? InitState::kVirtual : InitState::kPassThrough,
                         std::memory_order_release);
        return clock;
    }
    while ((state = init_state.load(std::memory_order_acquire)) == InitState::kBusy) {
        sched_yield();
    }
    return state == InitState::kVirtual ? shared_clock_mapping : nullptr;
}

namespace {

// Mapped while the process is still single-threaded, so no fork can land inside the mapping.
__attribute__((constructor)) void map_at_load() {
    shared_clock();
}

enum class ClockKind { kRealtime, kMonotonic, kOther };

// The clocks that read the virtual time; the CPU-time clocks and the rest stay real.
ClockKind read_kind(clockid_t clock) {
    switch (clock) {
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
            return ClockKind::kRealtime;
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_BOOTTIME:
            return ClockKind::kMonotonic;
        default:
            return ClockKind::kOther;
    }
}

// The clocks the kernel can sleep on among the virtual ones; the kernel refuses the others.
ClockKind sleep_kind(clockid_t clock) {
    switch (clock) {
        case CLOCK_REALTIME:
            return ClockKind::kRealtime;
        case CLOCK_MONOTONIC:
        case CLOCK_BOOTTIME:
            return ClockKind::kMonotonic;
        default:
            return ClockKind::kOther;
    }
}

std::int64_t base_ns(const SharedClock& clock, ClockKind kind) {
    return kind == ClockKind::kRealtime ? clock.realtime_base_ns : clock.monotonic_base_ns;
}

timespec to_timespec(std::int64_t ns) {
    return timespec{.tv_sec = static_cast<time_t>(ns / kNsPerSecond),
                    .tv_nsec = static_cast<long>(ns % kNsPerSecond)};
}

std::int64_t real_monotonic_ns() {
    timespec now{};
    real_clock_gettime.get()(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// How far a clock read may run ahead of the pace before it waits: the busy-waits of a few
// microseconds stay cheap, and a program that only reads the clock still keeps the pace.
constexpr std::int64_t kReadAheadNs = 2'000'000;
// The longest real wait between two looks at the pace, so that a change of it is seen at once.
constexpr std::int64_t kPaceLookNs = 10'000'000;

// Waits in real time until board time may move on, and returns how far it may, up to `wanted`
// (at least 1 ns when anything is wanted).
std::uint64_t wait_for_pace(SharedClock& clock, std::uint64_t wanted, std::int64_t ahead_ns) {
    for (;;) {
        const simclock::Pace pace = simclock::read_pace(clock);
        const std::uint64_t elapsed = clock.elapsed_ns.load(std::memory_order_acquire);
        const std::int64_t allowance =
            simclock::pace_allowance(pace, elapsed, real_monotonic_ns()) +
            (pace.paused ? 0 : ahead_ns);
        if (allowance > 0) {
            return static_cast<std::uint64_t>(allowance) < wanted
                       ? static_cast<std::uint64_t>(allowance)
                       : wanted;
        }
        // Real time until all that is wanted may pass, or the next look at the pace.
        std::int64_t wait_ns = kPaceLookNs;
        if (!pace.paused && pace.speed_milli != 0) {
            const auto speed = static_cast<std::int64_t>(pace.speed_milli);
            const std::int64_t look_board_ns = kPaceLookNs * speed / 1000;
            const std::int64_t missing_ns = (wanted < static_cast<std::uint64_t>(look_board_ns)
                                                 ? static_cast<std::int64_t>(wanted)
                                                 : look_board_ns) -
                                            allowance;
            wait_ns = missing_ns >= look_board_ns ? kPaceLookNs : missing_ns * 1000 / speed + 1;
        }
        const timespec pause = to_timespec(wait_ns);
        real_nanosleep.get()(&pause, nullptr);
    }
}

// Board time now; the read itself costs read_step_ns of board time.
std::uint64_t read_elapsed(SharedClock& clock) {
    const std::uint64_t step = clock.read_step_ns.load(std::memory_order_relaxed);
    if (is_paced(clock)) {
        const ErrnoGuard keep_errno;
        wait_for_pace(clock, step == 0 ? 1 : step, kReadAheadNs);
    }
    clock.clock_reads.fetch_add(1, std::memory_order_relaxed);
    return simclock::advance_board_time(clock.elapsed_ns, step);
}

// The base plus board time, as far as a 64-bit clock reaches: at the end of board time the
// clocks stand still rather than wrap.
std::int64_t read_clock_ns(SharedClock& clock, ClockKind kind) {
    const std::int64_t base = base_ns(clock, kind);
    const auto elapsed = static_cast<std::int64_t>(read_elapsed(clock));
    return elapsed > INT64_MAX - base ? INT64_MAX : base + elapsed;
}

bool is_valid(const timespec& duration) {
    return duration.tv_sec >= 0 && duration.tv_nsec >= 0 && duration.tv_nsec < kNsPerSecond;
}

// A valid timespec in nanoseconds, saturated rather than overflowing.
std::int64_t to_ns(const timespec& duration) {
    constexpr std::int64_t kMaxSeconds = INT64_MAX / kNsPerSecond - 1;
    if (duration.tv_sec > kMaxSeconds) {
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(duration.tv_sec) * kNsPerSecond + duration.tv_nsec;
}

}  // namespace

char* simclock::preload::append_text(char* out, const char* text) {
    while (*text != '\0') {
        *out++ = *text++;
    }
    return out;
}

char* simclock::preload::append_decimal(char* out, std::uint64_t value) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

namespace {

constinit std::atomic<pid_t> cached_pid{0};
constinit std::atomic<bool> fork_handler_set{false};

void forget_pid() {
    cached_pid.store(0, std::memory_order_relaxed);
}

}  // namespace

pid_t simclock::preload::own_pid() {
    pid_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        if (!fork_handler_set.exchange(true)) {
            pthread_atfork(nullptr, nullptr, forget_pid);
        }
        pid = getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

namespace {

// The log's identity, to notice when the program closed our descriptor or reused its number.
constinit std::atomic<std::uint64_t> log_device{0};
constinit std::atomic<std::uint64_t> log_inode{0};

bool is_the_log(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 &&
           static_cast<std::uint64_t>(status.st_dev) ==
               log_device.load(std::memory_order_relaxed) &&
           static_cast<std::uint64_t>(status.st_ino) == log_inode.load(std::memory_order_relaxed);
}

int open_log_once() {
    int fd = log_fd.load(std::memory_order_acquire);
    if (fd != kLogUnopened) {
        return fd;
    }
    int opened = kLogUnavailable;
    if (log_path[0] != '\0') {
        // A duplicate of the board's descriptor where it left one: the file may be another
        // user's.
        opened = inherited_log_fd >= 0
                     ? fcntl(inherited_log_fd, F_DUPFD_CLOEXEC, 3)
                     : open(log_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT, 0666);
        struct stat status {};
        if (opened >= 0 && fstat(opened, &status) == 0) {
            log_device.store(static_cast<std::uint64_t>(status.st_dev), std::memory_order_relaxed);
            log_inode.store(static_cast<std::uint64_t>(status.st_ino), std::memory_order_relaxed);
        } else if (opened >= 0) {
            close(opened);
            opened = kLogUnavailable;
        } else {
            opened = kLogUnavailable;
        }
    }
    if (!log_fd.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) {
        if (opened >= 0) {
            close(opened);  // another thread opened it first
        }
        return fd;
    }
    return opened;
}

}  // namespace

int simclock::preload::open_log() {
    int fd = open_log_once();
    if (fd < 0 || is_the_log(fd)) {
        return fd;
    }
    // The program closed or reused the descriptor: the number is not ours to close or write.
    log_fd.compare_exchange_strong(fd, kLogUnopened, std::memory_order_acq_rel);
    fd = open_log_once();
    return fd >= 0 && is_the_log(fd) ? fd : kLogUnavailable;
}

void simclock::preload::write_log_line(const char* line, std::size_t size) {
    const int fd = open_log();
    if (fd < 0) {
        return;
    }
    ssize_t written = 0;
    do {
        written = write(fd, line, size);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(size)) {
        return;
    }
    // A full file system: the part that went in comes out again, so that the log holds whole
    // lines only, and this process writes no more, so that nothing follows the gap.
    struct stat status {};
    if (written > 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size >= written) {
        (void)!ftruncate(fd, status.st_size - written);
    }
    // The descriptor stays open: another thread may be writing through it this moment.
    log_fd.store(kLogUnavailable, std::memory_order_release);
}

namespace {

// One JSON line in one write(), so lines of concurrent processes never interleave.
void record_sleep(SharedClock& clock, const char* function, std::uint64_t start_ns,
                  std::uint64_t duration_ns) {
    const ErrnoGuard keep_errno;
    clock.sleeps.fetch_add(1, std::memory_order_relaxed);
    char line[192];
    char* end = line;
    end = append_text(end, "{\"t_ns\":");
    end = append_decimal(end, start_ns);
    end = append_text(end, ",\"op\":\"sleep\",\"fn\":\"");
    end = append_text(end, function);
    end = append_text(end, "\",\"ns\":");
    end = append_decimal(end, duration_ns);
    end = append_text(end, ",\"pid\":");
    end = append_decimal(end, static_cast<std::uint64_t>(getpid()));
    end = append_text(end, "}\n");
    write_log_line(line, static_cast<std::size_t>(end - line));
}

// The real time a sleep held at a change waits before it looks again.
constexpr std::int64_t kHoldLookNs = 50'000;
// The real time a hold lasts before it asks whether the whole command waits (a look at every
// process of it), and between two such asks.
constexpr std::int64_t kHoldGraceNs = 200'000'000;
constexpr std::int64_t kHoldAskNs = 10'000'000;

// A relative sleep: board time moves on by exactly the duration, shared by all sleepers, but
// stops at each change the board has due for a waiter until the waiter has it. Paced, it
// moves on in pieces as real time allows, so that board time runs smoothly meanwhile.
void sleep_for(SharedClock& clock, const char* function, std::uint64_t duration_ns) {
    // Board time stops at its limit: the sleep takes what is left before it.
    auto taken = [duration_ns](std::uint64_t start_ns) {
        const std::uint64_t room = simclock::kBoardTimeLimitNs - start_ns;
        return duration_ns < room ? duration_ns : room;
    };
    if (!is_paced(clock)) {
        simclock::preload::BoardTimeHold hold;
        std::uint64_t left_ns = duration_ns;
        std::uint64_t start_ns = clock.elapsed_ns.load(std::memory_order_acquire);
        bool started = false;
        while (left_ns > 0) {
            std::uint64_t now_ns = clock.elapsed_ns.load(std::memory_order_acquire);
            if (now_ns >= simclock::kBoardTimeLimitNs) {
                break;
            }
            const std::uint64_t limit_ns = hold.limit(clock, now_ns);
            if (limit_ns <= now_ns) {
                const ErrnoGuard keep_errno;
                const timespec pause = to_timespec(kHoldLookNs);
                real_nanosleep.get()(&pause, nullptr);
                continue;
            }
            std::uint64_t piece_ns = limit_ns - now_ns < left_ns ? limit_ns - now_ns : left_ns;
            const std::uint64_t room_ns = simclock::kBoardTimeLimitNs - now_ns;
            piece_ns = piece_ns < room_ns ? piece_ns : room_ns;
            if (clock.elapsed_ns.compare_exchange_weak(now_ns, now_ns + piece_ns,
                                                       std::memory_order_acq_rel)) {
                if (!started) {
                    start_ns = now_ns;
                    started = true;
                }
                left_ns -= piece_ns;
            }
        }
        record_sleep(clock, function, start_ns, taken(start_ns));
        return;
    }
    const ErrnoGuard keep_errno;
    std::uint64_t left_ns = duration_ns;
    std::uint64_t start_ns = clock.elapsed_ns.load(std::memory_order_acquire);
    bool started = false;
    while (left_ns > 0 &&
           clock.elapsed_ns.load(std::memory_order_acquire) < simclock::kBoardTimeLimitNs) {
        const std::uint64_t piece_ns = wait_for_pace(clock, left_ns, 0);
        const std::uint64_t before_ns = simclock::advance_board_time(clock.elapsed_ns, piece_ns);
        if (!started) {
            start_ns = before_ns;
            started = true;
        }
        left_ns -= piece_ns;
    }
    record_sleep(clock, function, start_ns, taken(start_ns));
}

}  // namespace

std::uint64_t simclock::preload::BoardTimeHold::limit(SharedClock& clock, std::uint64_t now) {
    const std::uint64_t next = clock.next_wake_ns.load(std::memory_order_acquire);
    if (next > now || next != 0) {
        // Free up to the next change, or held at one due, which the board takes as soon as it
        // runs again.
        held_since_ns_ = 0;
        let_go_ = false;
        return next;
    }
    if (let_go_) {
        return simclock::kNoWake;
    }
    const std::int64_t real_now = real_monotonic_ns();
    if (held_since_ns_ == 0) {
        held_since_ns_ = real_now;
        asked_at_ns_ = 0;
    }
    if (real_now - held_since_ns_ < kHoldGraceNs ||
        (asked_at_ns_ != 0 && real_now - asked_at_ns_ < kHoldAskNs)) {
        return next;
    }
    // A woken waiter that has not read its change yet runs, or waits for the board to answer
    // its read, however long a loaded machine takes to let it: only a command that all waits
    // can no longer read it without board time moving on.
    asked_at_ns_ = real_now;
    let_go_ = command_waits(clock);
    return let_go_ ? simclock::kNoWake : next;
}

void simclock::preload::sleep_until(SharedClock& clock, const char* function,
                                    std::uint64_t target_elapsed_ns) {
    std::uint64_t start_ns = clock.elapsed_ns.load(std::memory_order_acquire);
    if (is_paced(clock)) {
        const ErrnoGuard keep_errno;
        const std::uint64_t first_ns = start_ns;
        while (start_ns < target_elapsed_ns) {
            const std::uint64_t piece_ns = wait_for_pace(clock, target_elapsed_ns - start_ns, 0);
            if (clock.elapsed_ns.compare_exchange_weak(start_ns, start_ns + piece_ns,
                                                       std::memory_order_acq_rel)) {
                start_ns += piece_ns;
            }
        }
        record_sleep(clock, function, first_ns,
                     first_ns < target_elapsed_ns ? target_elapsed_ns - first_ns : 0);
        return;
    }
    const std::uint64_t first_ns = start_ns;
    simclock::preload::BoardTimeHold hold;
    while (start_ns < target_elapsed_ns) {
        const std::uint64_t limit_ns = hold.limit(clock, start_ns);
        if (limit_ns <= start_ns) {
            const ErrnoGuard keep_errno;
            const timespec pause = to_timespec(kHoldLookNs);
            real_nanosleep.get()(&pause, nullptr);
            start_ns = clock.elapsed_ns.load(std::memory_order_acquire);
            continue;
        }
        const std::uint64_t to_ns = limit_ns < target_elapsed_ns ? limit_ns : target_elapsed_ns;
        clock.elapsed_ns.compare_exchange_weak(start_ns, to_ns, std::memory_order_acq_rel);
    }
    record_sleep(clock, function, first_ns,
                 first_ns < target_elapsed_ns ? target_elapsed_ns - first_ns : 0);
}

SIMCLOCK_EXPORT int clock_gettime(clockid_t clock_id, timespec* time_now) noexcept {
    SharedClock* clock = shared_clock();
    const ClockKind kind = read_kind(clock_id);
    if (clock == nullptr || kind == ClockKind::kOther) {
        return real_clock_gettime.get()(clock_id, time_now);
    }
    // The C library declares time_now non-null, as it is here.
    *time_now = to_timespec(read_clock_ns(*clock, kind));
    return 0;
}

SIMCLOCK_EXPORT int clock_getres(clockid_t clock_id, timespec* resolution) noexcept {
    SharedClock* clock = shared_clock();
    if (clock == nullptr || read_kind(clock_id) == ClockKind::kOther) {
        return real_clock_getres.get()(clock_id, resolution);
    }
    // The virtual clock counts single nanoseconds, the coarse ones too.
    if (resolution != nullptr) {
        *resolution = timespec{.tv_sec = 0, .tv_nsec = 1};
    }
    return 0;
}

SIMCLOCK_EXPORT int gettimeofday(timeval* __restrict time_now, void* __restrict zone) noexcept {
    SharedClock* clock = shared_clock();
    if (clock == nullptr) {
        return real_gettimeofday.get()(time_now, zone);
    }
    if (zone != nullptr) {
        // The zone is the kernel's, not the clock's: ask the real call for it.
        timeval ignored{};
        if (real_gettimeofday.get()(&ignored, zone) != 0) {
            return -1;
        }
    }
    const std::int64_t now_ns = read_clock_ns(*clock, ClockKind::kRealtime);
    time_now->tv_sec = static_cast<time_t>(now_ns / kNsPerSecond);
    time_now->tv_usec = static_cast<suseconds_t>(now_ns % kNsPerSecond / kNsPerMicrosecond);
    return 0;
}

SIMCLOCK_EXPORT time_t time(time_t* time_now) noexcept {
    SharedClock* clock = shared_clock();
    if (clock == nullptr) {
        return real_time.get()(time_now);
    }
    const auto seconds =
        static_cast<time_t>(read_clock_ns(*clock, ClockKind::kRealtime) / kNsPerSecond);
    if (time_now != nullptr) {
        *time_now = seconds;
    }
    return seconds;
}

SIMCLOCK_EXPORT int nanosleep(const timespec* duration, timespec* remaining) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr) {
        return real_nanosleep.get()(duration, remaining);
    }
    if (duration == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!is_valid(*duration)) {
        errno = EINVAL;
        return -1;
    }
    sleep_for(*clock, "nanosleep", static_cast<std::uint64_t>(to_ns(*duration)));
    return 0;
}

SIMCLOCK_EXPORT int clock_nanosleep(clockid_t clock_id, int flags, const timespec* request,
                                    timespec* remaining) {
    SharedClock* clock = shared_clock();
    const ClockKind kind = sleep_kind(clock_id);
    if (clock == nullptr || kind == ClockKind::kOther) {
        return real_clock_nanosleep.get()(clock_id, flags, request, remaining);
    }
    // Unlike nanosleep, clock_nanosleep returns the error number and leaves errno alone.
    if (request == nullptr) {
        return EFAULT;
    }
    if (!is_valid(*request)) {
        return EINVAL;
    }
    if ((flags & TIMER_ABSTIME) == 0) {
        sleep_for(*clock, "clock_nanosleep", static_cast<std::uint64_t>(to_ns(*request)));
        return 0;
    }
    const std::int64_t target_elapsed_ns = to_ns(*request) - base_ns(*clock, kind);
    sleep_until(*clock, "clock_nanosleep",
                target_elapsed_ns > 0 ? static_cast<std::uint64_t>(target_elapsed_ns) : 0);
    return 0;
}

SIMCLOCK_EXPORT unsigned int sleep(unsigned int seconds) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr) {
        return real_sleep.get()(seconds);
    }
    sleep_for(*clock, "sleep", static_cast<std::uint64_t>(seconds) * kNsPerSecond);
    return 0;
}

SIMCLOCK_EXPORT int usleep(useconds_t microseconds) {
    SharedClock* clock = shared_clock();
    if (clock == nullptr) {
        return real_usleep.get()(microseconds);
    }
    sleep_for(*clock, "usleep", static_cast<std::uint64_t>(microseconds) * kNsPerMicrosecond);
    return 0;
}
