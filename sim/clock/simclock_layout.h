// SPDX-License-Identifier: MIT
// The file behind the virtual clock. The board creates it; every process under test maps it
// MAP_SHARED. Only plain integers written before the first reader, and lock-free atomics, so
// the mapping stays consistent across threads, fork and exec without any lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace simclock {

// "SIMCLOCK" read as a little-endian 64-bit word.
inline constexpr std::uint64_t kMagic = 0x4b434f4c434d4953ULL;
inline constexpr std::uint32_t kLayoutVersion = 4;
inline constexpr std::uint64_t kDefaultReadStepNs = 1000;

// Path of the shared file; unset or unusable means real time everywhere.
inline constexpr const char* kFileEnv = "SIMCLOCK_FILE";
// Path of the sleep log (JSON lines); unset means no log.
inline constexpr const char* kLogEnv = "SIMCLOCK_LOG";
// Descriptors of the clock file and the log, open in the command as the board started it,
// so that a command that changes its user (setpriv, su) keeps the clock and the log while
// the files stay their creator's alone: only the run's own processes hold them.
inline constexpr const char* kFileFdEnv = "SIMCLOCK_FILE_FD";
inline constexpr const char* kLogFdEnv = "SIMCLOCK_LOG_FD";
// "served": the library serves the value-write, export and unexport commands that programs
// hand to system() itself, as dash would run them; unset or anything else: the real shell.
inline constexpr const char* kShellEnv = "SIMCLOCK_SHELL";
inline constexpr const char* kShellServed = "served";
inline constexpr const char* kPreloadLibraryName = "libsimclock.so";
// The abstract Unix socket name (after its leading zero byte) that the peers of the board's
// GPIO request descriptors start with: a wait on one of them is a wait on the board.
inline constexpr const char* kBoardSocketPrefix = "simboard-gpio-";
// The preload entry to use instead of the library found beside the program; it may hold the
// dynamic loader's $LIB token, so that programs built for another machine (run under
// qemu-user) and native ones each load their own build.
inline constexpr const char* kPreloadEnv = "SIMCLOCK_PRELOAD";

// A process of the command, registered by the library when it loads and in a fork's child, so
// that a waiter can tell whether every process of the command waits. Free when pid is 0.
struct ProcessSlot {
    std::atomic<std::int32_t> pid;
    // Real CLOCK_MONOTONIC when the process began a fork whose child has not registered yet
    // (0: none): until it has, the command is not all waiting.
    std::atomic<std::int64_t> forking_since_ns;
};

// A thread in a wait the library serves in board time, with the board time at which the wait
// ends (kNoWake: none). Free when tid is 0.
struct WaiterSlot {
    std::atomic<std::int32_t> tid;
    std::atomic<std::int32_t> pid;
    std::atomic<std::uint64_t> deadline_ns;
    // 1 while the thread looks at its files in the kernel: it waits only while the kernel has
    // it asleep there (a file that became ready has woken it).
    std::atomic<std::uint32_t> looking;
};

inline constexpr std::size_t kProcessSlots = 64;
inline constexpr std::size_t kWaiterSlots = 64;

struct SharedClock {
    // Stored last (release) by the creator, so a reader that sees it sees the fields below.
    std::atomic<std::uint64_t> magic;
    std::uint32_t version;
    std::uint32_t layout_size;
    // Real CLOCK_REALTIME and CLOCK_MONOTONIC when the file was created.
    std::int64_t realtime_base_ns;
    std::int64_t monotonic_base_ns;
    // Board time each clock read costs, so that a busy-wait on the clock ends.
    std::atomic<std::uint64_t> read_step_ns;
    // Board time since creation: sleeps and clock reads add to it.
    std::atomic<std::uint64_t> elapsed_ns;
    // Clock reads of the virtual clocks by all processes.
    std::atomic<std::uint64_t> clock_reads;
    // Sleep calls by all processes (valid ones, whether or not they advanced time).
    std::atomic<std::uint64_t> sleeps;

    // Pacing, for a person watching the run. With pace_speed_milli 0 board time moves as the
    // sleeps say, at once. Otherwise sleeps and clock reads wait in real time, so that board
    // time runs at pace_speed_milli / 1000 times CLOCK_MONOTONIC from the anchor pair; while
    // pace_paused is 1 it may run up to pace_limit_ns and no further. The host rewrites these
    // fields between two increments of pace_sequence (odd meanwhile); readers retry on a change.
    std::atomic<std::uint64_t> pace_sequence;
    std::atomic<std::uint64_t> pace_speed_milli;
    std::atomic<std::int64_t> pace_anchor_real_ns;
    std::atomic<std::uint64_t> pace_anchor_elapsed_ns;
    std::atomic<std::uint64_t> pace_paused;
    std::atomic<std::uint64_t> pace_limit_ns;

    // Board time of the next change the board has due on a line whose value file a program
    // waits on in poll, select or epoll (kNoWake: none). Such a wait lets board time run on
    // to it, as a sleep would, instead of waiting in real time for a change that never comes.
    // No sleep or wait moves board time past it; at or below board time (a change due, or
    // one a woken waiter has yet to read) board time stands until the board publishes anew.
    std::atomic<std::uint64_t> next_wake_ns;

    // The command's processes and its threads that wait in board time (zero-filled: all free).
    ProcessSlot processes[kProcessSlots];
    WaiterSlot waiters[kWaiterSlots];
};

inline constexpr std::uint64_t kNoWake = UINT64_MAX;

// Board time stops here: a sleep or a clock read that would take it further takes it this
// far, so that it never wraps (the board and the log count it as a signed 64-bit number).
inline constexpr std::uint64_t kBoardTimeLimitNs = INT64_MAX;

// Moves board time on by ns, up to the limit; returns board time before.
inline std::uint64_t advance_board_time(std::atomic<std::uint64_t>& elapsed_ns, std::uint64_t ns) {
    std::uint64_t before = elapsed_ns.load(std::memory_order_acquire);
    std::uint64_t after = 0;
    do {
        const std::uint64_t room = before < kBoardTimeLimitNs ? kBoardTimeLimitNs - before : 0;
        after = before + (ns < room ? ns : room);
    } while (!elapsed_ns.compare_exchange_weak(before, after, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    return before;
}

// Whether board time keeps a pace (or stands paused) rather than moving as the sleeps say.
inline bool is_paced(const SharedClock& clock) {
    return clock.pace_speed_milli.load(std::memory_order_acquire) != 0 ||
           clock.pace_paused.load(std::memory_order_acquire) != 0;
}

// The pacing fields as one consistent reading.
struct Pace {
    std::uint64_t speed_milli = 0;
    std::int64_t anchor_real_ns = 0;
    std::uint64_t anchor_elapsed_ns = 0;
    bool paused = false;
    std::uint64_t limit_ns = 0;
};

inline Pace read_pace(const SharedClock& clock) {
    for (;;) {
        const std::uint64_t before = clock.pace_sequence.load(std::memory_order_acquire);
        Pace pace;
        pace.speed_milli = clock.pace_speed_milli.load(std::memory_order_acquire);
        pace.anchor_real_ns = clock.pace_anchor_real_ns.load(std::memory_order_acquire);
        pace.anchor_elapsed_ns = clock.pace_anchor_elapsed_ns.load(std::memory_order_acquire);
        pace.paused = clock.pace_paused.load(std::memory_order_acquire) != 0;
        pace.limit_ns = clock.pace_limit_ns.load(std::memory_order_acquire);
        if ((before & 1) == 0 && clock.pace_sequence.load(std::memory_order_acquire) == before) {
            return pace;
        }
    }
}

// Board time that may pass now, beyond `elapsed_ns`, at real time `real_ns`; 0 or less means
// none yet. Unpaced, any amount may.
inline std::int64_t pace_allowance(const Pace& pace, std::uint64_t elapsed_ns,
                                   std::int64_t real_ns) {
    if (pace.paused) {
        return static_cast<std::int64_t>(pace.limit_ns) - static_cast<std::int64_t>(elapsed_ns);
    }
    if (pace.speed_milli == 0) {
        return INT64_MAX;
    }
    // In microseconds first, so that a day at 100x stays far from overflowing.
    const std::int64_t real = real_ns > pace.anchor_real_ns ? real_ns - pace.anchor_real_ns : 0;
    const auto speed = static_cast<std::int64_t>(pace.speed_milli);
    const std::int64_t due = static_cast<std::int64_t>(pace.anchor_elapsed_ns) +
                             real / 1000 * speed + real % 1000 * speed / 1000;
    return due - static_cast<std::int64_t>(elapsed_ns);
}

// Room to add fields without changing the file size.
inline constexpr std::size_t kFileSize = 4096;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the mapping is shared between processes, so its atomics must not use locks");
static_assert(std::is_standard_layout_v<SharedClock>);
static_assert(sizeof(SharedClock) <= kFileSize);

}  // namespace simclock
