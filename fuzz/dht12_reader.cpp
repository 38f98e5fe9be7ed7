// SPDX-License-Identifier: MIT
// DHT12_read against any sequence of poll results. The line access below serves the
// polls from the input; the clock and the sleeps are fakes whose time moves on with every
// call, so the busy-waits end. Every wait of a read is bounded, so a read ends within a
// known number of polls, returns 0, -1 or -2, and leaves the caller's bytes alone unless
// it returns 0. A failed poll ends the read at once with -1; an all-zero frame is -2.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dht12.h"
#include "fuzz_support.h"
#include "gpio_common.h"

namespace {

// Response waits of 17 polls each; per bit a low phase of at most 11 and a high phase of at
// most 100 polls plus the one that ends it.
constexpr long kMaxPolls = 17 + 17 + 40 * (11 + 101);

// Only the thread that reads the sensor sees fake time, and only on the clock the reader
// uses: libFuzzer's threads, and its time-out check on the wall clock, keep real time.
thread_local bool fake_time = false;
int64_t fake_now_ns = 0;

struct PollScript {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t next = 0;
    int level = 0;           // level of the current run
    int run_left = 0;        // polls left in the current run
    int after_the_end = -1;  // what every poll gives once the input is used up
    long polls = 0;
    long first_failed = 0;  // the number of the first poll that gave -1, 0 for none
    int line = 0;
};
PollScript script;

int level_of(uint8_t code) {
    static constexpr int kLevels[] = {0, 1, -1, 1};
    return kLevels[code & 3];
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
    if (!fake_time || clock != CLOCK_MONOTONIC) {
        return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
    }
    fake_now_ns += 1000;
    now->tv_sec = static_cast<time_t>(fake_now_ns / 1000000000);
    now->tv_nsec = static_cast<long>(fake_now_ns % 1000000000);
    return 0;
}

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (!fake_time) {
        return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
    }
    fake_now_ns += static_cast<int64_t>(request->tv_sec) * 1000000000 + request->tv_nsec;
    return 0;
}

int gpio_init(int gpio, DIRECTION /*direction*/, EDGE edge) {
    fuzzing::check(gpio == script.line, "gpio_init on line " + std::to_string(gpio));
    fuzzing::check(edge == NONE, "an edge other than none");
    return 0;
}

int set_value(int gpio, int /*value*/) {
    fuzzing::check(gpio == script.line, "set_value on line " + std::to_string(gpio));
    return 1;
}

int read_value(int gpio) {
    fuzzing::check(gpio == script.line, "read_value on line " + std::to_string(gpio));
    fuzzing::check(++script.polls <= kMaxPolls,
                   "a read goes on past " + std::to_string(kMaxPolls) + " polls");
    while (script.run_left == 0) {
        if (script.next == script.size) {
            if (script.after_the_end == -1 && script.first_failed == 0) {
                script.first_failed = script.polls;
            }
            return script.after_the_end;
        }
        // One input byte is a run: the level in its low two bits, 1-64 polls in the others.
        const uint8_t code = script.data[script.next++];
        script.level = level_of(code);
        script.run_left = (code >> 2) + 1;
    }
    --script.run_left;
    if (script.level == -1 && script.first_failed == 0) {
        script.first_failed = script.polls;
    }
    return script.level;
}

// Input: the data line, what polls give after the input ends, then runs of poll results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint8_t kUntouchedTemperature = 0xA5;
    constexpr uint8_t kUntouchedHumidity = 0x5A;
    static fuzzing::Capture output;
    static fuzzing::Capture told;  // standard error: why a read gives no measurement
    if (size < 2) {
        return -1;
    }
    script = PollScript{};
    script.line = data[0];
    script.after_the_end = level_of(data[1]);
    script.data = data + 2;
    script.size = size - 2;
    // Just below a whole second, so that the busy-waits' end times carry.
    fake_now_ns = 1999990000;

    uint8_t temperature = kUntouchedTemperature;
    uint8_t humidity = kUntouchedHumidity;
    output.clear();
    told.clear();
    int result = 0;
    {
        fuzzing::Redirect to_capture(STDOUT_FILENO, output.fd());
        fuzzing::Redirect complaints_to_capture(STDERR_FILENO, told.fd());
        DHT12_init(static_cast<uint8_t>(script.line));
        fake_time = true;
        result = DHT12_read(&temperature, &humidity);
        fake_time = false;
    }
    fuzzing::check(result == 0 || result == -1 || result == -2, "result " + std::to_string(result));
    const std::string printed = output.text();
    const std::string complaints = told.text();
    auto text_ends_with = [](const std::string& text, const std::string& line) {
        return text.size() >= line.size() &&
               text.compare(text.size() - line.size(), line.size(), line) == 0;
    };
    auto ends_with = [&](const std::string& line) { return text_ends_with(printed, line); };
    auto told_last = [&](const std::string& line) { return text_ends_with(complaints, line); };
    if (script.first_failed != 0) {
        fuzzing::check(result == -1,
                       "a read with a failed poll returned " + std::to_string(result));
        fuzzing::check(script.polls == script.first_failed, "the read went on past a failed poll");
        fuzzing::check(told_last("DHT12 read: poll failed, no frame\n"),
                       "a failed poll was not reported");
    }
    // A line on slow reads may follow the all-zero frame's.
    if (complaints.find("DHT12 read: all-zero frame, no measurement\n") != std::string::npos) {
        fuzzing::check(result == -2, "an all-zero frame returned " + std::to_string(result));
    }
    fuzzing::check(result == 0 || complaints.find(": DHT12 read: ") != std::string::npos,
                   "a failed read was not told on standard error");
    if (result == 0) {
        const std::string last_line =
            "H: " + std::to_string(humidity) + ", T: " + std::to_string(temperature) + "\n";
        fuzzing::check(ends_with(last_line), "the last line is not the reading");
    } else {
        fuzzing::check(temperature == kUntouchedTemperature && humidity == kUntouchedHumidity,
                       "a failed read changed the caller's bytes");
        fuzzing::check(printed.find("H: ") == std::string::npos, "a failed read printed a reading");
    }
    return 0;
}
