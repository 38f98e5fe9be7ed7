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
inline constexpr std::uint32_t kLayoutVersion = 1;
inline constexpr std::uint64_t kDefaultReadStepNs = 1000;

// Path of the shared file; unset or unusable means real time everywhere.
inline constexpr const char* kFileEnv = "SIMCLOCK_FILE";
// Path of the sleep log (JSON lines); unset means no log.
inline constexpr const char* kLogEnv = "SIMCLOCK_LOG";
// "served": the library serves the value-write, export and unexport commands that programs
// hand to system() itself, as dash would run them; unset or anything else: the real shell.
inline constexpr const char* kShellEnv = "SIMCLOCK_SHELL";
inline constexpr const char* kShellServed = "served";
inline constexpr const char* kPreloadLibraryName = "libsimclock.so";
// The preload entry to use instead of the library found beside the program; it may hold the
// dynamic loader's $LIB token, so that programs built for another machine (run under
// qemu-user) and native ones each load their own build.
inline constexpr const char* kPreloadEnv = "SIMCLOCK_PRELOAD";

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
};

// Room to add fields without changing the file size.
inline constexpr std::size_t kFileSize = 4096;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the mapping is shared between processes, so its atomics must not use locks");
static_assert(std::is_standard_layout_v<SharedClock>);
static_assert(sizeof(SharedClock) <= kFileSize);

}  // namespace simclock
