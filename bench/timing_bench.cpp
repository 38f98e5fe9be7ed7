// SPDX-License-Identifier: MIT
// Waits as asked against waits as made, on the real clock: the busy-waits and sleeps of the
// delay functions, and the routines' usleep pauses with the timer slack that gpio_demo's
// own process runs with.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "dht12.h"

extern char** environ;

namespace {

constexpr int64_t kNanosPerMicro = 1000;

// The timer slack of a running gpio_demo, read while it makes its announcement pause; -1
// when it cannot be read.
long product_timer_slack_ns() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char name[] = "gpio_demo";
    char* argv[] = {name, nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, GPIO_DEMO_BIN, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    // Start-up takes milliseconds; the pause after the announcement three seconds.
    usleep(300000);
    long slack = -1;
    std::ifstream file("/proc/" + std::to_string(child) + "/timerslack_ns");
    file >> slack;
    if (!file) {
        slack = -1;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return slack;
}

long g_product_slack_ns = -1;

void BM_delayMicrosecondsHard(benchmark::State& state) {
    const auto us = static_cast<unsigned int>(state.range(0));
    bench::time_each(state, [us] { delayMicrosecondsHard(us); });
    state.counters["requested_ns"] = static_cast<double>(us * kNanosPerMicro);
}

void BM_delayMicroseconds(benchmark::State& state) {
    const auto us = static_cast<unsigned int>(state.range(0));
    bench::time_each(state, [us] { delayMicroseconds(us); });
    state.counters["requested_ns"] = static_cast<double>(us * kNanosPerMicro);
}

void BM_usleep(benchmark::State& state) {
    const auto us = static_cast<useconds_t>(state.range(0));
    bench::time_each(state, [us] { usleep(us); });
    state.counters["requested_ns"] = static_cast<double>(us * kNanosPerMicro);
    state.counters["timer_slack_ns"] = static_cast<double>(prctl(PR_GET_TIMERSLACK));
}

// The same pause with the slack a process gets by default, for comparison.
void BM_usleep_default_slack(benchmark::State& state) {
    prctl(PR_SET_TIMERSLACK, 0UL);  // 0 restores the thread's default
    BM_usleep(state);
    if (g_product_slack_ns > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(g_product_slack_ns));
    }
}

void register_all() {
    for (auto* const function : {BM_delayMicrosecondsHard, BM_delayMicroseconds}) {
        auto* const benchmark = benchmark::RegisterBenchmark(
            function == BM_delayMicrosecondsHard ? "delayMicrosecondsHard" : "delayMicroseconds",
            function);
        benchmark->UseManualTime()->Unit(benchmark::kMicrosecond);
        for (const int us : {1, 5, 40, 99, 100, 1000}) {
            benchmark->Arg(us);
        }
    }
    benchmark::RegisterBenchmark("usleep", BM_usleep)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Arg(1000)
        ->Arg(2000)
        ->Arg(10000);
    benchmark::RegisterBenchmark("usleep_default_slack", BM_usleep_default_slack)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Arg(1000);
}

}  // namespace

int main(int argc, char** argv) {
    // Every sleep here is made as gpio_demo's process makes it.
    g_product_slack_ns = product_timer_slack_ns();
    if (g_product_slack_ns > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(g_product_slack_ns));
    } else {
        std::fprintf(stderr, "bench: cannot read gpio_demo's timer slack; using our own\n");
    }
    benchmark::AddCustomContext("gpio_demo_timer_slack_ns", std::to_string(g_product_slack_ns));
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
