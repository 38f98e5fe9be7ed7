// SPDX-License-Identifier: MIT
// Who of the command waits: every process that loads the library registers in the clock file,
// and every thread in a wait the library serves in board time notes itself, its deadline and
// whether it is in a look at its files there, so that a waiter can tell when the whole command
// waits and board time may move on to the earliest deadline. A thread waits while the kernel
// has it asleep (a futex, a pipe, wait4, a wait's look), but not while it waits for the board
// to answer a file operation, nor while a waiter of the library's is between two looks.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "command_waiters.h"

#include "clock/simclock_layout.h"
#include "clock/simclock_preload.h"

using simclock::kNoWake;
using simclock::SharedClock;
using simclock::preload::append_decimal;
using simclock::preload::append_text;
using simclock::preload::ErrnoGuard;

namespace {

// A fork whose child has not registered after this much real time is taken to have failed.
constexpr std::int64_t kForkGraceNs = 100'000'000;
// The real time between the two looks at the command that must agree that it all waits.
constexpr long kSecondLookNs = 200'000;

std::int64_t real_monotonic_ns() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

pid_t own_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

simclock::ProcessSlot* slot_of(SharedClock& clock, pid_t pid) {
    for (simclock::ProcessSlot& slot : clock.processes) {
        if (slot.pid.load(std::memory_order_acquire) == pid) {
            return &slot;
        }
    }
    return nullptr;
}

void register_pid(SharedClock& clock, pid_t pid) {
    if (slot_of(clock, pid) != nullptr) {
        return;  // registered before an exec
    }
    for (simclock::ProcessSlot& slot : clock.processes) {
        std::int32_t free = 0;
        if (slot.pid.compare_exchange_strong(free, pid, std::memory_order_acq_rel)) {
            slot.forking_since_ns.store(0, std::memory_order_release);
            return;
        }
    }
    // Every slot taken: the slot of a process that has ended serves again.
    const ErrnoGuard keep_errno;
    for (simclock::ProcessSlot& slot : clock.processes) {
        std::int32_t gone = slot.pid.load(std::memory_order_acquire);
        if (kill(gone, 0) != 0 && errno == ESRCH &&
            slot.pid.compare_exchange_strong(gone, pid, std::memory_order_acq_rel)) {
            slot.forking_since_ns.store(0, std::memory_order_release);
            return;
        }
    }
}

// Reads /proc/PID/task/TID/NAME into text; false when it cannot.
bool read_task_file(pid_t pid, pid_t tid, const char* name, char* text, std::size_t size) {
    char path[96];
    char* end = append_text(path, "/proc/");
    end = append_decimal(end, static_cast<std::uint64_t>(pid));
    end = append_text(end, "/task/");
    end = append_decimal(end, static_cast<std::uint64_t>(tid));
    end = append_text(end, "/");
    end = append_text(end, name);
    *end = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    return true;
}

void before_fork() {
    if (SharedClock* clock = simclock::preload::shared_clock(); clock != nullptr) {
        if (simclock::ProcessSlot* slot = slot_of(*clock, getpid()); slot != nullptr) {
            slot->forking_since_ns.store(real_monotonic_ns(), std::memory_order_release);
        }
    }
}

// In the parent, once fork has returned: the children this thread has (the new one among
// them) are entered at once, so that the command is never taken to all wait while a child
// that a loaded machine has yet to run is in no slot. Where the kernel lists no children
// (a kernel without the list), the child enters itself, and the fork grace covers the gap.
void after_fork_in_parent() {
    SharedClock* clock = simclock::preload::shared_clock();
    if (clock == nullptr) {
        return;
    }
    const ErrnoGuard keep_errno;
    const pid_t pid = getpid();
    char text[4096];
    if (!read_task_file(pid, own_tid(), "children", text, sizeof text)) {
        return;  // none left (a fork that failed, a child already reaped), or no list
    }
    const char* at = text;
    for (;;) {
        while (*at == ' ' || *at == '\n') {
            ++at;
        }
        if (*at < '0' || *at > '9') {
            break;
        }
        pid_t child = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            child = child * 10 + (*at - '0');
        }
        if (*at != ' ') {
            break;  // each number ends in a space: one cut off by a full buffer is no pid
        }
        register_pid(*clock, child);
    }
    if (simclock::ProcessSlot* slot = slot_of(*clock, pid); slot != nullptr) {
        slot->forking_since_ns.store(0, std::memory_order_release);
    }
}

void after_fork_in_child() {
    if (SharedClock* clock = simclock::preload::shared_clock(); clock != nullptr) {
        register_pid(*clock, getpid());
        if (simclock::ProcessSlot* parent = slot_of(*clock, getppid()); parent != nullptr) {
            parent->forking_since_ns.store(0, std::memory_order_release);
        }
    }
}

// Whether the kernel has the thread asleep outside the board: its wait channel names where it
// sleeps ("0" while it runs), and one in a FUSE request waits for the board's answer, for
// which the board is busy. A thread that is gone, or a zombie, waits too. Where the wait
// channel cannot be read at all, the thread's state decides: asleep or stopped waits, running
// or in the kernel uninterruptibly (a vfork's parent, a page read in) does not.
bool thread_waits(pid_t pid, pid_t tid) {
    char channel[128];
    const bool named = read_task_file(pid, tid, "wchan", channel, sizeof channel);
    if (named && std::strcmp(channel, "0") != 0) {
        return std::strstr(channel, "request_wait_answer") == nullptr &&
               std::strstr(channel, "fuse") == nullptr;
    }
    char stat[512];
    if (!read_task_file(pid, tid, "stat", stat, sizeof stat)) {
        return true;
    }
    const char* close_paren = std::strrchr(stat, ')');  // the name may hold anything
    const char state = close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : 'R';
    if (named) {
        return state == 'Z' || state == 'X';  // "0": it runs, unless it has ended
    }
    return state != 'R' && state != 'D';
}

// The slot of a thread that waits in board time, or nullptr.
const simclock::WaiterSlot* waiter_slot(const SharedClock& clock, pid_t tid) {
    for (const simclock::WaiterSlot& slot : clock.waiters) {
        if (slot.tid.load(std::memory_order_acquire) == tid) {
            return &slot;
        }
    }
    return nullptr;
}

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Whether every thread of the process waits; false also when it cannot be told. A process that
// is gone, or a zombie, waits.
bool process_waits(const SharedClock& clock, pid_t pid, pid_t self) {
    char path[64];
    char* end = append_text(path, "/proc/");
    end = append_decimal(end, static_cast<std::uint64_t>(pid));
    end = append_text(end, "/task");
    *end = '\0';
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return true;
    }
    bool waits = true;
    alignas(8) char buffer[4096];
    long got = 0;
    while (waits && (got = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < got && waits;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t tid = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit) {
                tid = tid * 10 + (*digit - '0');
            }
            if (tid == 0 || *digit != '\0') {
                continue;
            }
            if (tid == self) {
                continue;  // the caller, which has just found its files not ready
            }
            // A waiter in a look waits as the kernel has it; between two looks it may have
            // found a file ready, and runs.
            const simclock::WaiterSlot* slot = waiter_slot(clock, tid);
            waits = slot != nullptr && slot->looking.load(std::memory_order_acquire) == 0
                        ? false
                        : thread_waits(pid, tid);
        }
    }
    close(dir);
    return waits;
}

}  // namespace

namespace {

// Enters this process, and the children it forks, in the clock file, while it is still
// single-threaded.
__attribute__((constructor)) void register_process() {
    if (SharedClock* clock = simclock::preload::shared_clock(); clock != nullptr) {
        register_pid(*clock, getpid());
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    }
}

}  // namespace

int simclock::preload::begin_wait(SharedClock& clock, std::uint64_t deadline_ns) {
    const pid_t tid = own_tid();
    for (std::size_t i = 0; i < kWaiterSlots; ++i) {
        std::int32_t free = 0;
        if (clock.waiters[i].tid.compare_exchange_strong(free, tid, std::memory_order_acq_rel)) {
            clock.waiters[i].pid.store(getpid(), std::memory_order_relaxed);
            clock.waiters[i].deadline_ns.store(deadline_ns, std::memory_order_release);
            clock.waiters[i].looking.store(0, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;  // every slot taken: the kernel's view of this thread decides
}

void simclock::preload::set_looking(SharedClock& clock, int slot, bool looking) {
    if (slot >= 0) {
        clock.waiters[slot].looking.store(looking ? 1 : 0, std::memory_order_seq_cst);
    }
}

void simclock::preload::end_wait(SharedClock& clock, int slot) {
    if (slot >= 0) {
        clock.waiters[slot].tid.store(0, std::memory_order_release);
    }
}

namespace {

bool all_processes_wait(SharedClock& clock, pid_t self) {
    const std::int64_t now = real_monotonic_ns();
    for (simclock::ProcessSlot& slot : clock.processes) {
        const pid_t pid = slot.pid.load(std::memory_order_acquire);
        if (pid == 0) {
            continue;
        }
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            std::int32_t gone = pid;
            slot.pid.compare_exchange_strong(gone, 0, std::memory_order_acq_rel);
            continue;
        }
        const std::int64_t forking = slot.forking_since_ns.load(std::memory_order_acquire);
        if (forking != 0 && now - forking < kForkGraceNs) {
            return false;
        }
        if (!process_waits(clock, pid, self)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The kernel's view is read one thread after another, so a thread that wakes another and then
// sleeps could pass for waiting; a second look a little later must agree.
bool simclock::preload::command_waits(SharedClock& clock) {
    const ErrnoGuard keep_errno;
    const pid_t self = own_tid();
    if (!all_processes_wait(clock, self)) {
        return false;
    }
    const timespec pause{.tv_sec = 0, .tv_nsec = kSecondLookNs};
    syscall(SYS_nanosleep, &pause, nullptr);
    return all_processes_wait(clock, self);
}

std::uint64_t simclock::preload::earliest_deadline(SharedClock& clock) {
    const ErrnoGuard keep_errno;
    std::uint64_t earliest = kNoWake;
    for (simclock::WaiterSlot& slot : clock.waiters) {
        const std::int32_t tid = slot.tid.load(std::memory_order_acquire);
        if (tid == 0) {
            continue;
        }
        if (kill(slot.pid.load(std::memory_order_relaxed), 0) != 0 && errno == ESRCH) {
            std::int32_t gone = tid;  // its process died in the wait
            slot.tid.compare_exchange_strong(gone, 0, std::memory_order_acq_rel);
            continue;
        }
        const std::uint64_t deadline = slot.deadline_ns.load(std::memory_order_acquire);
        earliest = deadline < earliest ? deadline : earliest;
    }
    return earliest;
}
