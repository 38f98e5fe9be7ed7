// SPDX-License-Identifier: MIT
// What the parts of libsimclock.so share: the clock, the log and the C library's own
// functions. Every rule of the library holds here too: no exceptions, no allocation, no static
// constructors of objects, no locks.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "simclock_layout.h"

#define SIMCLOCK_EXPORT extern "C" __attribute__((visibility("default")))

namespace simclock::preload {

// Keeps the caller's errno across our own system calls.
class ErrnoGuard {
  public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

  private:
    int saved_;
};

// The C library's own functions, looked up once and kept in atomics so threads can race on it.
template <typename Function>
class RealFunction {
  public:
    explicit constexpr RealFunction(const char* name) : name_(name) {}

    Function get() {
        void* found = address_.load(std::memory_order_acquire);
        if (found == nullptr) {
            found = dlsym(RTLD_NEXT, name_);
            address_.store(found, std::memory_order_release);
        }
        return reinterpret_cast<Function>(found);
    }

  private:
    const char* name_;
    std::atomic<void*> address_{nullptr};
};

// The shared clock, or nullptr when the program runs in real time (pass-through).
SharedClock* shared_clock();

// An absolute sleep: board time moves on to the target (elapsed board time) unless it is there
// already; logged under the function's name.
void sleep_until(SharedClock& clock, const char* function, std::uint64_t target_elapsed_ns);

// Whether every registered process of the command waits: each of its threads asleep in the
// kernel (in a look of a wait of the library's, or elsewhere), the caller aside, which looks at
// its own files once more before it moves board time on (sim/served keeps who waits).
bool command_waits(SharedClock& clock);

// How far a sleep or wait may move board time: to SharedClock::next_wake_ns, which, at or
// below board time, holds it where it is (a change due, which the board takes, or, at 0, one a
// woken waiter has yet to read). A hold of the latter kind is let go once the whole command
// waits (a program that sleeps before it reads what woke it), so that it holds up no one for
// ever, yet a waiter that a loaded machine is slow to run again still reads its change first.
class BoardTimeHold {
  public:
    // The board time that may not be passed now (kNoWake: none); at or below `now`: none.
    std::uint64_t limit(SharedClock& clock, std::uint64_t now);

  private:
    std::int64_t held_since_ns_ = 0;  // real CLOCK_MONOTONIC when the hold began, or 0
    std::int64_t asked_at_ns_ = 0;    // ... when it last asked whether the command waits, or 0
    bool let_go_ = false;             // the command all waited: this hold holds no more
};

// The log's descriptor, opened on first use, or a negative number when there is no log.
int open_log();

// Appends one whole line to the log in one write(), so that lines of concurrent processes
// never mix; a line that does not go in whole (a full file system) is taken out again, and
// the process writes no more.
void write_log_line(const char* line, std::size_t size);

// This process's id, asked of the kernel once per process (a fork's child asks again).
pid_t own_pid();

// Appends text or a decimal number at out; returns the end.
char* append_text(char* out, const char* text);
char* append_decimal(char* out, std::uint64_t value);

}  // namespace simclock::preload
