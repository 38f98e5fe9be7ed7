// SPDX-License-Identifier: MIT
// A program for the clock tests to run under libsimclock.so: one clock or sleep call per run,
// its result on stdout.
//
//   clock_probe read CLOCK                       the clock's value in nanoseconds
//   clock_probe wall                             CLOCK_REALTIME ns, gettimeofday s and us, time()
//   clock_probe busy-wait NS                     spins on CLOCK_MONOTONIC; prints its reads
//   clock_probe sleep S | usleep US              prints "ok" or the error name
//   clock_probe nanosleep S NS
//   clock_probe clock_nanosleep CLOCK S NS
//   clock_probe clock_nanosleep_abs CLOCK OFFSET_NS   sleeps until CLOCK now + OFFSET_NS
//   clock_probe threads N COUNT US               N threads, each COUNT usleep(US) calls
//   clock_probe fork                             usleep before a fork, in the child and
//                                                after; prints "PARENT CHILD" process ids
//   clock_probe reuse-descriptors FILE           usleep(1), close every descriptor above 2,
//                                                open FILE (it gets the lowest), usleep(2)
//   clock_probe poll-pipe MS                     poll() on an empty pipe for MS ms; prints
//                                                its result
//   clock_probe poll-pipe-fed MS REAL_MS         the same, while a child runs for REAL_MS of
//                                                real time and then writes into the pipe

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// CLOCK_MONOTONIC from the kernel itself, past the preloaded library.
long long raw_monotonic_ns() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

struct NamedClock {
    std::string_view name;
    clockid_t id;
};

constexpr NamedClock kClocks[] = {
    {"realtime", CLOCK_REALTIME},
    {"realtime_coarse", CLOCK_REALTIME_COARSE},
    {"monotonic", CLOCK_MONOTONIC},
    {"monotonic_coarse", CLOCK_MONOTONIC_COARSE},
    {"monotonic_raw", CLOCK_MONOTONIC_RAW},
    {"boottime", CLOCK_BOOTTIME},
    {"process_cputime", CLOCK_PROCESS_CPUTIME_ID},
    {"thread_cputime", CLOCK_THREAD_CPUTIME_ID},
};

clockid_t clock_named(std::string_view name) {
    for (const NamedClock& clock : kClocks) {
        if (clock.name == name) {
            return clock.id;
        }
    }
    std::fprintf(stderr, "clock_probe: unknown clock %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::exit(2);
}

long long read_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

long long number(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

timespec duration(const char* seconds, const char* nanoseconds) {
    return timespec{.tv_sec = static_cast<time_t>(number(seconds)),
                    .tv_nsec = static_cast<long>(number(nanoseconds))};
}

int report(int error) {
    std::puts(error == 0 ? "ok" : strerrorname_np(error));
    return 0;
}

int report_errno(int result) {
    return report(result == 0 ? 0 : errno);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view action = argc > 1 ? argv[1] : "";
    if (action == "read" && argc == 3) {
        std::printf("%lld\n", read_ns(clock_named(argv[2])));
        return 0;
    }
    if (action == "wall" && argc == 2) {
        const long long realtime_ns = read_ns(CLOCK_REALTIME);
        timeval time_of_day{};
        gettimeofday(&time_of_day, nullptr);
        const time_t seconds = time(nullptr);
        std::printf("%lld %lld %lld %lld\n", realtime_ns,
                    static_cast<long long>(time_of_day.tv_sec),
                    static_cast<long long>(time_of_day.tv_usec), static_cast<long long>(seconds));
        return 0;
    }
    if (action == "busy-wait" && argc == 3) {
        const long long wait_ns = number(argv[2]);
        long long reads = 1;
        const long long start_ns = read_ns(CLOCK_MONOTONIC);
        do {
            ++reads;
        } while (read_ns(CLOCK_MONOTONIC) - start_ns < wait_ns);
        std::printf("%lld\n", reads);
        return 0;
    }
    if (action == "sleep" && argc == 3) {
        return report(sleep(static_cast<unsigned>(number(argv[2]))) == 0 ? 0 : EINTR);
    }
    if (action == "usleep" && argc == 3) {
        return report_errno(usleep(static_cast<useconds_t>(number(argv[2]))));
    }
    if (action == "nanosleep" && argc == 4) {
        const timespec request = duration(argv[2], argv[3]);
        return report_errno(nanosleep(&request, nullptr));
    }
    if (action == "clock_nanosleep" && argc == 5) {
        const timespec request = duration(argv[3], argv[4]);
        return report(clock_nanosleep(clock_named(argv[2]), 0, &request, nullptr));
    }
    if (action == "clock_nanosleep_abs" && argc == 4) {
        const clockid_t clock = clock_named(argv[2]);
        const long long target_ns = read_ns(clock) + number(argv[3]);
        const timespec target{.tv_sec = static_cast<time_t>(target_ns / 1'000'000'000),
                              .tv_nsec = static_cast<long>(target_ns % 1'000'000'000)};
        return report(clock_nanosleep(clock, TIMER_ABSTIME, &target, nullptr));
    }
    if (action == "fork" && argc == 2) {
        // A sleep before the fork, one in the child, one after: "PARENT CHILD".
        usleep(1000);
        const pid_t child = fork();
        if (child == 0) {
            usleep(2000);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        usleep(3000);
        std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(child));
        return 0;
    }
    if (action == "threads" && argc == 5) {
        const long long thread_count = number(argv[2]);
        const long long sleeps = number(argv[3]);
        const auto microseconds = static_cast<useconds_t>(number(argv[4]));
        std::vector<std::thread> threads;
        for (long long index = 0; index < thread_count; ++index) {
            threads.emplace_back([sleeps, microseconds] {
                for (long long count = 0; count < sleeps; ++count) {
                    usleep(microseconds);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return report(0);
    }
    if (action == "reuse-descriptors" && argc == 3) {
        usleep(1);
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        const int file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        usleep(2);
        close(file);
        return report(0);
    }
    if (action == "poll-pipe" && argc == 3) {
        int ends[2];
        if (pipe(ends) != 0) {
            return report_errno(-1);
        }
        pollfd readable{ends[0], POLLIN, 0};
        std::printf("%d\n", poll(&readable, 1, std::atoi(argv[2])));
        return 0;
    }
    if (action == "poll-pipe-fed" && argc == 4) {
        int ends[2];
        if (pipe(ends) != 0) {
            return report_errno(-1);
        }
        const pid_t child = fork();
        if (child == 0) {
            // Runs without a clock call the library sees, as a program busy with other work.
            const long long until = raw_monotonic_ns() + std::atoll(argv[3]) * 1'000'000LL;
            while (raw_monotonic_ns() < until) {
            }
            (void)!write(ends[1], "x", 1);
            _exit(0);
        }
        pollfd readable{ends[0], POLLIN, 0};
        std::printf("%d\n", poll(&readable, 1, std::atoi(argv[2])));
        waitpid(child, nullptr, 0);
        return 0;
    }
    std::fprintf(stderr, "clock_probe: bad arguments\n");
    return 2;
}
