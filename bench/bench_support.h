// SPDX-License-Identifier: MIT
// What every benchmark here shares: per-call timing with median and 99th percentile, the
// bare system operations that serve as floors, and a private sysfs GPIO tree on a tmpfs.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Monotonic nanoseconds.
inline int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Durations of single calls. Google Benchmark only reports means, but a poll loop feels the
// slow calls too, so each benchmark times every call itself and reports the median and the
// 99th percentile as counters "median_ns" and "p99_ns" (and "requested_ns" where a wait
// was asked for).
class CallTimes {
  public:
    explicit CallTimes(benchmark::State& state) : state_(state) {}
    ~CallTimes();
    CallTimes(const CallTimes&) = delete;
    CallTimes& operator=(const CallTimes&) = delete;

    // One call took from start_ns to end_ns; also the benchmark's manual time.
    void add(int64_t start_ns, int64_t end_ns);

  private:
    benchmark::State& state_;
    std::vector<int64_t> samples_;
};

// The one way a benchmark of a timed call is written: `call` runs once per iteration and
// only it is timed; `between` (when given) runs before each call, outside the timing.
template <typename Call>
void time_each(benchmark::State& state, Call call) {
    CallTimes times(state);
    for (auto _ : state) {
        const int64_t start = now_ns();
        call();
        times.add(start, now_ns());
    }
}

template <typename Between, typename Call>
void time_each(benchmark::State& state, Between between, Call call) {
    CallTimes times(state);
    for (auto _ : state) {
        between();
        const int64_t start = now_ns();
        call();
        times.add(start, now_ns());
    }
}

// Bare floors: what the product's calls would cost without stdio and without system().
int bare_read(const char* path);                     // open, read, close; the digit or -1
int bare_write(const char* path, const char* text);  // open, write, close; 0 or -1
int spawn_shell(const char* command);                // posix_spawn /bin/sh -c and wait

// Value file path of a line: /sys/class/gpio/gpioN/value.
std::string value_path(int line);

// Enters a mount namespace of its own (once; later calls find it entered), inside a user
// namespace where the process is not root. Call before any thread starts. Returns false
// with a message on standard error when that is not allowed.
bool enter_private_mounts();

// Enters a private mount namespace in which /sys/class is a tmpfs holding the GPIO tree
// the benchmarks use (export, unexport and lines 79 to 82 with direction, edge, value).
// Returns false with a message on standard error when that is not allowed.
bool enter_tmpfs_gpio();

// Removes the option `name` from argv; true if it was there.
bool take_flag(int& argc, char** argv, const std::string& name);

}  // namespace bench
