// SPDX-License-Identifier: MIT
// modcall: calls product functions by name, in one process, for tests on the board.
//   modcall FUNCTION ARG... [, FUNCTION ARG...]...
// Each call's result goes to standard error as "modcall: FUNCTION = RESULT", so that
// standard output holds only what the product printed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dht12.h"
#include "gpio_common.h"
#include "iic_common.h"
#include "iic_common_temperature.h"
#include "kavrel_sensor_cases.h"

namespace {

using Args = std::vector<std::string>;

// Shared by the i2c_ entries across one command line: i2c_open stores its result here, and
// i2c_slave, i2c_write_bytes and i2c_read_bytes use it. Until i2c_open has run it is -1, so those
// calls act on an invalid descriptor.
int i2c_fd = -1;

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8. Text
// without leading digits gives 0, so a mistyped number is not reported.
int number(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
}

// Called by main once a call has returned, and by the get_voltage entry for each of its repeated
// reads.
void report(const char* name, long result) {
    // Keep the product's output and ours in order on a shared terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "modcall: %s = %ld\n", name, result);
}

// Counts the entries under /proc/self/fd. Opening the directory adds a descriptor of its own, so
// with only 0, 1 and 2 open the loop counts 4 and the result is 3.
int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count - 1;  // the listing's own descriptor
}

// Adapts a function taking one, two or three ints to the table's signature. What f returns is
// dropped, so the reported result is 0 whenever the call returns. A missing argument makes at()
// throw, which nothing here catches, so the program terminates; extra arguments are ignored.
template <typename F>
std::function<long(const Args&)> lines(F f) {
    return [f](const Args& a) {
        // Since F is a template parameter, only the matching branch is compiled; with plain ifs,
        // the calls with the wrong number of arguments would not compile.
        if constexpr (std::is_invocable_v<F, int>) {
            f(number(a.at(0)));
        } else if constexpr (std::is_invocable_v<F, int, int>) {
            f(number(a.at(0)), number(a.at(1)));
        } else {
            f(number(a.at(0)), number(a.at(1)), number(a.at(2)));
        }
        return 0L;
    };
}

const std::map<std::string, std::function<long(const Args&)>>& functions() {
    // Built on the first call and shared afterwards. main compares an iterator from one call with
    // end() from another, which is valid only because both refer to this same map.
    static const std::map<std::string, std::function<long(const Args&)>> table = {
        {"gpio_init",
         [](const Args& a) {
             // Direction and edge are given as numbers and cast unchecked, so a test can also pass
             // values outside the enums.
             return gpio_init(number(a.at(0)), static_cast<DIRECTION>(number(a.at(1))),
                              static_cast<EDGE>(number(a.at(2))));
         }},
        {"set_value", [](const Args& a) { return set_value(number(a.at(0)), number(a.at(1))); }},
        {"set_value_text",
         [](const Args& a) { return set_value(number(a.at(0)), a.at(1).c_str()); }},
        {"read_value", [](const Args& a) { return read_value(number(a.at(0))); }},
        {"set_voltage",
         [](const Args& a) {
             // set_voltage PATH VALUE...: one stream, one call per value
             FILE* stream = a.at(0) == "null" ? nullptr : std::fopen(a.at(0).c_str(), "w");
             // Stays 0 when only PATH is given, as set_voltage is then not called.
             long result = 0;
             for (size_t i = 1; i < a.size(); ++i) {
                 // The stream is null for the word "null" and also when fopen fails; set_voltage
                 // is called either way.
                 result = set_voltage(stream, number(a[i]));
             }
             if (stream != nullptr) {
                 std::fclose(stream);
             }
             return result;
         }},
        {"get_voltage",
         [](const Args& a) {
             // get_voltage PATH TIMES: one descriptor, TIMES calls, the last result
             int fd = ::open(a.at(0).c_str(), O_RDONLY);
             long result = 0;
             for (int i = 0; i < number(a.at(1)); ++i) {
                 // A failed open is not stopped here: get_voltage then receives -1.
                 result = get_voltage(fd);
                 // The last read shows up twice, here as "get_voltage call" and again from main as
                 // "get_voltage".
                 report("get_voltage call", result);
             }
             if (fd >= 0) {
                 ::close(fd);
             }
             return result;
         }},
        {"gpio_release", [](const Args& a) { return gpio_release(number(a.at(0))); }},
        {"gpio_use_chardev",
         [](const Args& a) { return static_cast<long>(gpio_use_chardev(a.at(0).c_str())); }},
        {"monotonic_to_micros",
         [](const Args& a) {
             // monotonic_to_micros U: two reads of the monotonic clock (the busy-wait's) and
             // one sleep, after which its next reading shows U in its microseconds field.
             timespec first{};
             timespec second{};
             clock_gettime(CLOCK_MONOTONIC, &first);
             clock_gettime(CLOCK_MONOTONIC, &second);
             // Widens the seconds to 64 bits before multiplying, as nanoseconds since boot soon
             // exceed 32 bits.
             auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
             // Extrapolates by the gap between the two reads: 5000 and 5400 ns give 5800.
             const int64_t next = 2 * ns(second) - ns(first);  // one read step on
             const int64_t micros = next / 1000 % 1000000;
             // The difference can be negative and % keeps its sign, so a full second is added
             // before the second %. For U = 100 and micros = 999900, -999800 becomes 200, the wait
             // into the next second. The result is 0 to 999999.
             const int64_t ahead_us = ((number(a.at(0)) - micros) % 1000000 + 1000000) % 1000000;
             const timespec sleep{static_cast<time_t>(ahead_us / 1000000),
                                  static_cast<long>(ahead_us % 1000000 * 1000)};
             nanosleep(&sleep, nullptr);
             return static_cast<long>(ahead_us);
         }},
        {"delay",
         [](const Args& a) {
             delay(static_cast<unsigned>(number(a.at(0))));
             return 0L;
         }},
        {"delayMicroseconds",
         [](const Args& a) {
             // strtoul rather than number(), because strtol stops at 2147483647 where long has 32
             // bits, and larger unsigned delays would be lost.
             delayMicroseconds(static_cast<unsigned>(std::strtoul(a.at(0).c_str(), nullptr, 0)));
             return 0L;
         }},
        {"delayMicrosecondsHard",
         [](const Args& a) {
             delayMicrosecondsHard(
                 static_cast<unsigned>(std::strtoul(a.at(0).c_str(), nullptr, 0)));
             return 0L;
         }},
        {"DHT12_init",
         [](const Args& a) {
             DHT12_init(static_cast<uint8_t>(number(a.at(0))));
             return 0L;
         }},
        {"DHT12_read",
         [](const Args& a) {
             // DHT12_read [T H]: the caller's bytes start as given (default 0xAA 0x55)
             uint8_t temperature = a.size() > 0 ? static_cast<uint8_t>(number(a[0])) : 0xAA;
             uint8_t humidity = a.size() > 1 ? static_cast<uint8_t>(number(a[1])) : 0x55;
             // A starting byte that is still printed afterwards suggests DHT12_read left it alone,
             // which a test can check on failure paths.
             int result = DHT12_read(&temperature, &humidity);
             std::fflush(stdout);
             std::fprintf(stderr, "modcall: bytes temperature=%u humidity=%u\n", temperature,
                          humidity);
             return result;
         }},
        {"i2c_open",
         [](const Args& a) {
             i2c_fd = i2c_open(a.at(0).c_str());
             return i2c_fd;
         }},
        {"i2c_slave",
         [](const Args& a) {
             // Sets the device address for later plain reads and writes on this descriptor, so it
             // belongs between i2c_open and the transfers.
             return static_cast<long>(
                 ioctl(i2c_fd, I2C_SLAVE, std::strtoul(a.at(0).c_str(), nullptr, 0)));
         }},
        {"i2c_write_bytes",
         [](const Args& a) {
             std::vector<unsigned char> data;
             for (size_t i = 1; i < a.size(); ++i) {
                 data.push_back(static_cast<unsigned char>(number(a[i])));
             }
             // The first argument is the register and is not counted in the length: "0x40 1 2"
             // passes two data bytes.
             return i2c_write_bytes(i2c_fd, static_cast<unsigned char>(number(a.at(0))),
                                    data.data(), static_cast<unsigned short>(data.size()));
         }},
        {"i2c_read_bytes",
         [](const Args& a) {
             // i2c_read_bytes REG COUNT: the buffer starts filled with 0xEE
             std::vector<unsigned char> data(static_cast<size_t>(number(a.at(1))) + 4, 0xEE);
             // The buffer is four bytes longer than the count passed. With COUNT 2, six bytes are
             // printed, and a change in the last four shows a write past the requested length.
             int result = i2c_read_bytes(i2c_fd, static_cast<unsigned char>(number(a.at(0))),
                                         data.data(), static_cast<unsigned short>(number(a.at(1))));
             std::fflush(stdout);
             std::fprintf(stderr, "modcall: buffer");
             // Printed in decimal, so an untouched 0xEE appears as 238.
             for (unsigned char byte : data) {
                 std::fprintf(stderr, " %u", byte);
             }
             std::fprintf(stderr, "\n");
             return result;
         }},
        {"myAnalogRead",
         [](const Args& a) {
             int fd = ::open(a.at(0).c_str(), O_RDONLY);
             // Called even when the open failed, with fd -1.
             long result = myAnalogRead(fd);
             if (fd >= 0) {
                 ::close(fd);
             }
             return result;
         }},
        {"pcf8591_arduino_demo",
         [](const Args&) { return static_cast<long>(pcf8591_arduino_demo()); }},
        {"open_descriptors", [](const Args&) { return static_cast<long>(open_descriptors()); }},
        {"kavrel_sensor_pushbotton", lines(kavrel_sensor_pushbotton)},
        {"kavrel_sensor_shock", lines(kavrel_sensor_shock)},
        {"kavrel_sensor_minireed", lines(kavrel_sensor_minireed)},
        {"kavrel_sensor_reed", lines(kavrel_sensor_reed)},
        {"kavrel_sensor_tilt_switch", lines(kavrel_sensor_tilt_switch)},
        {"kavrel_sensor_hall_magnatic", lines(kavrel_sensor_hall_magnatic)},
        {"kavrel_sensor_linear_hall", lines(kavrel_sensor_linear_hall)},
        {"kavrel_sensor_flame", lines(kavrel_sensor_flame)},
        {"kavrel_sensor_touch", lines(kavrel_sensor_touch)},
        {"kavrel_sensor_ball_switch", lines(kavrel_sensor_ball_switch)},
        {"kavrel_sensor_microphone", lines(kavrel_sensor_microphone)},
        {"kavrel_sensor_photoresistor", lines(kavrel_sensor_photoresistor)},
        {"kavrel_sensor_light_cup", lines(kavrel_sensor_light_cup)},
        {"kavrel_sensor_tap_module", lines(kavrel_sensor_tap_module)},
        {"kavrel_sensor_light_block", lines(kavrel_sensor_light_block)},
        {"kavrel_sensor_tracking", lines(kavrel_sensor_tracking)},
        {"kavrel_sensor_avoid", lines(kavrel_sensor_avoid)},
        {"kavrel_sensor_buzzer", lines(kavrel_sensor_buzzer)},
        {"kavrel_sensor_passive_buzzer", lines(kavrel_sensor_passive_buzzer)},
        {"kavrel_sensor_twocolor_led", lines(kavrel_sensor_twocolor_led)},
        {"kavrel_sensor_little_twocolor_led", lines(kavrel_sensor_little_twocolor_led)},
        {"kavrel_sensor_7color_flash", lines(kavrel_sensor_7color_flash)},
        {"kavrel_sensor_laser_emit", lines(kavrel_sensor_laser_emit)},
        {"kavrel_sensor_threecolor_led", lines(kavrel_sensor_threecolor_led)},
        {"kavrel_sensor_threecolor_smd", lines(kavrel_sensor_threecolor_smd)},
        {"kavrel_sensor_relay", lines(kavrel_sensor_relay)},
        {"kavrel_sensor_IRemission", lines(kavrel_sensor_IRemission)},
        {"kavrel_sensor_rotary_encode", lines(kavrel_sensor_rotary_encode)},
    };
    return table;
}

}  // namespace

// Splits the words into calls, then runs them in order in this one process, so state such as
// i2c_fd carries from one call to the next.
int main(int argc, char** argv) {
    std::vector<Args> calls(1);
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // The comma must be a word of its own; "1," would remain part of an argument.
        if (word == ",") {
            calls.emplace_back();
        } else {
            calls.back().push_back(word);
        }
    }
    for (const Args& call : calls) {
        // Leading, trailing or doubled commas, or no arguments at all, leave empty groups.
        if (call.empty()) {
            continue;
        }
        auto found = functions().find(call[0]);
        // Names are looked up only when their turn comes, so calls before an unknown name have
        // already run when the exit status becomes 2.
        if (found == functions().end()) {
            std::fprintf(stderr, "modcall: no function %s\n", call[0].c_str());
            return 2;
        }
        // Drops the name, so that a.at(0) in the table is the first real argument.
        Args args(call.begin() + 1, call.end());
        report(call[0].c_str(), found->second(args));
    }
    // The status is 0 whatever the calls returned; failures show only in the reported results.
    return 0;
}
