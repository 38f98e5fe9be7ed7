// SPDX-License-Identifier: MIT
// Delays and the DHT12 single-wire humidity and temperature reader.
#include "dht12.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "gpio_common.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// Data pin of the sensor and the frame being received; one reader per process.
int DHT11_dataPin_ = 0;
std::array<uint8_t, 5> DHT11_recvData_{};

struct ClockReading {
    int64_t seconds;
    int64_t micros;
};

// A clock that is never set, so a step of the wall clock cannot stretch or cut a wait.
ClockReading read_clock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec) / 1000};
}

// Tells the person at the board, on standard error, why a read gives no measurement.
void no_measurement(const char* why) {
    std::fprintf(stderr, "gpio_demo: line %d: DHT12 read: %s\n", DHT11_dataPin_, why);
}

// The same, for a cause with figures in it.
template <typename... Figures>
void no_measurement(const char* format, Figures... figures) {
    std::array<char, 160> why{};
    std::snprintf(why.data(), why.size(), format, figures...);
    no_measurement(why.data());
}

// A poll whose read of the value file failed ends the read; read_value has said why.
int poll_failed() {
    no_measurement("poll failed, no frame");
    return -1;
}

// Neither response wait saw the sensor: nothing drives the line.
int no_answer() {
    no_measurement("no sensor answered: check the wiring, power and pull-up");
    return -1;
}

int64_t micros_between(const ClockReading& start, const ClockReading& end) {
    return (end.seconds - start.seconds) * kMicrosPerSecond + end.micros - start.micros;
}

// The high phase of a 1 bit lasts about 70 us; the reader counts it a 1 from its seventh
// poll on, so a poll, its read and the 5 us wait after it, must take at most 70 / 7 us.
constexpr int64_t kOneBitHighMicros = 70;

// After a frame that came out wrong: were the polls of its bits too far apart to tell a 0
// from a 1? Then says how long a read of the line took, and what the protocol needs.
void tell_slow_polls(const ClockReading& bits_start, uint32_t polls, uint32_t waits,
                     uint32_t ones_from_polls, unsigned int poll_wait) {
    if (polls == 0) {
        return;
    }
    const int64_t waited = static_cast<int64_t>(waits) * poll_wait;
    const int64_t read_micros = (micros_between(bits_start, read_clock()) - waited) / polls;
    const int64_t needed_micros =
        kOneBitHighMicros / static_cast<int64_t>(ones_from_polls) - static_cast<int64_t>(poll_wait);
    if (read_micros >= needed_micros) {
        no_measurement("reads take %lld us on this board; the protocol needs under %lld us",
                       static_cast<long long>(read_micros), static_cast<long long>(needed_micros));
    }
}

// Every limit of a read is a number of polls, each poll followed by this wait in microseconds.
constexpr unsigned int kPollWait = 5;

// One wait of the sensor's response, for the line to leave `level`: 0 once it has, else the
// read's result after `time_out` on the 17th poll at that level. A failed poll (-1) is
// neither level, so it would end the wait as if the line had changed: the read stops there,
// since counts taken from failed polls mean nothing.
int response_wait(int level, const char* time_out) {
    constexpr uint32_t kResponsePolls = 16;
    uint32_t count = 0;
    int polled = 0;
    while ((polled = read_value(DHT11_dataPin_)) == level) {
        delayMicroseconds(kPollWait);
        if (++count > kResponsePolls) {
            std::puts(time_out);
            return no_answer();
        }
    }
    return polled < 0 ? poll_failed() : 0;
}

bool earlier(const ClockReading& reading, const ClockReading& end) {
    if (reading.seconds == end.seconds) {
        return reading.micros < end.micros;
    }
    return reading.seconds < end.seconds;
}

}  // namespace

void delay(unsigned int ms) {
    const timespec request{static_cast<time_t>(ms / 1000),
                           static_cast<long>(static_cast<int64_t>(ms % 1000) * 1000000)};
    // An interrupted sleep is not resumed; the remainder is never read.
    timespec remainder{};
    nanosleep(&request, &remainder);
}

void delayMicroseconds(unsigned int us) {
    if (us == 0) {
        return;
    }
    // Below 100 microseconds a sleep overshoots by more than the wait itself.
    if (us < 100) {
        delayMicrosecondsHard(us);
        return;
    }
    const timespec request{static_cast<time_t>(us / kMicrosPerSecond),
                           static_cast<long>(static_cast<int64_t>(us % kMicrosPerSecond) * 1000)};
    nanosleep(&request, nullptr);
}

void delayMicrosecondsHard(unsigned int us) {
    ClockReading now = read_clock();
    ClockReading end{now.seconds + static_cast<int64_t>(us / kMicrosPerSecond),
                     now.micros + static_cast<int64_t>(us % kMicrosPerSecond)};
    // Both parts are below a second, so one carry suffices.
    if (end.micros > kMicrosPerSecond - 1) {
        end.seconds += 1;
        end.micros -= kMicrosPerSecond;
    }
    while (earlier(now, end)) {
        now = read_clock();
    }
}

extern "C" {

void DHT12_init(uint8_t pin) {
    DHT11_dataPin_ = pin;
}

void DHT12_init_line(int line) {
    DHT11_dataPin_ = line;
}

int DHT12_read(uint8_t* temperature, uint8_t* humidity) {
    // Every limit below is a number of polls, each followed by the poll wait.
    constexpr uint32_t kLowPolls = 10;
    constexpr uint32_t kHangOnPolls = 14;
    constexpr uint32_t kHighPolls = 100;
    constexpr uint32_t kZeroBitPolls = 6;

    DHT11_recvData_.fill(0);

    // Start signal: low for 20 ms, high for 40 us, then the sensor drives the line.
    gpio_init(DHT11_dataPin_, OUT, NONE);
    set_value(DHT11_dataPin_, 0);
    delay(20);
    set_value(DHT11_dataPin_, 1);
    delayMicroseconds(40);
    gpio_init(DHT11_dataPin_, IN, NONE);

    // The response: the sensor holds the line low, then high.
    if (const int result = response_wait(0, "time out 1"); result != 0) {
        return result;
    }
    if (const int result = response_wait(1, "time out 2"); result != 0) {
        return result;
    }
    std::puts("444444444444444444444444444444");
    uint32_t count = 0;
    int level = 0;

    // Polls of the bits and the waits after them, to tell afterwards whether they were fast
    // enough to see the bits at all.
    const ClockReading bits_start = read_clock();
    uint32_t bit_polls = 0;
    uint32_t bit_waits = 0;
    const auto slow_polls = [&] {
        tell_slow_polls(bits_start, bit_polls, bit_waits, kZeroBitPolls + 1, kPollWait);
    };
    for (uint8_t n = 0; n < 40; ++n) {
        count = 0;
        while ((level = read_value(DHT11_dataPin_)) == 0) {
            ++count;
            ++bit_polls;
            ++bit_waits;
            delayMicroseconds(kPollWait);
            if (count > kLowPolls) {
                std::puts("5555555555555555555555555");
                no_measurement("the frame broke off in bit %d of 40: the line stayed low", n + 1);
                slow_polls();
                return -1;
            }
        }
        ++bit_polls;
        if (level < 0) {
            return poll_failed();
        }
        // The length of the high phase tells the bit: a 0 is short, a 1 long.
        count = 0;
        while ((level = read_value(DHT11_dataPin_)) == 1) {
            ++count;
            ++bit_polls;
            ++bit_waits;
            delayMicroseconds(kPollWait);
            if (count > kHighPolls) {
                std::puts("time out 3");
                no_measurement(
                    "the line stayed high in bit %d of 40: the sensor stopped answering, or "
                    "something else drives the line",
                    n + 1);
                return -1;
            }
            if (count > kHangOnPolls) {
                std::printf("hang on here %s:%d, time_cnt : %d\n", __func__, 143,
                            static_cast<int>(count));
            }
        }
        ++bit_polls;
        if (level < 0) {
            return poll_failed();
        }
        std::puts("777777777777777777777");
        if (count > kZeroBitPolls) {
            DHT11_recvData_[n / 8] |= static_cast<uint8_t>(1U << (7 - n % 8));
        }
    }

    const auto sum = static_cast<uint8_t>(DHT11_recvData_[0] + DHT11_recvData_[1] +
                                          DHT11_recvData_[2] + DHT11_recvData_[3]);
    if (sum != DHT11_recvData_[4]) {
        no_measurement(
            "checksum mismatch: got 0x%02x, the first four bytes sum to 0x%02x (frame %02x %02x "
            "%02x %02x %02x)",
            DHT11_recvData_[4], sum, DHT11_recvData_[0], DHT11_recvData_[1], DHT11_recvData_[2],
            DHT11_recvData_[3], DHT11_recvData_[4]);
        slow_polls();
        return -2;
    }
    // An all-zero frame is no measurement (a DHT12 never reads 0 % humidity): it is what
    // polls too slow to see any 1 bit give, and its zero checksum matches.
    if (std::all_of(DHT11_recvData_.begin(), DHT11_recvData_.end(),
                    [](uint8_t byte) { return byte == 0; })) {
        no_measurement("all-zero frame, no measurement");
        slow_polls();
        return -2;
    }
    std::puts("8888888888888888888888");
    *humidity = DHT11_recvData_[0];
    *temperature = DHT11_recvData_[2];
    std::printf("H: %d, T: %d\n", *humidity, *temperature);
    return 0;
}

}  // extern "C"
