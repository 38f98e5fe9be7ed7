// SPDX-License-Identifier: MIT
// The PCF8591 demo's set-up and passes against any answers and sample bytes. The I2C
// transfers, the i2c-dev requests and the GPIO functions are stand-ins below; the pause at
// the end of a pass returns at once, and once the input is used up it jumps back here, so
// the endless demo ends. No sample may print a temperature of "nan" or "inf"; the first
// failed read, and only it, is told on standard error.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gpio_common.h"
#include "iic_common.h"
#include "kavrel_sensor_cases.h"

namespace {

constexpr size_t kSamples = 64;
constexpr unsigned char kControl = 0x40;

struct DemoScript {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t next = 0;
    uint8_t setup = 0;  // bit 0: the open fails; bits 1-3: the address, timeout, retry request
    int adapter_fd = -1;
    bool in_pass = false;   // the current pass's byte of failed reads is taken
    int failures_left = 0;  // failed reads before the current pass reads
    int passes = 0;         // reads that succeeded
    std::vector<unsigned long> requests;
    int reads = 0;
    int failed_reads = 0;
    long expected_sample_lines = 0;
};
DemoScript script;
std::jmp_buf demo_stopped;
bool demo_running = false;

bool input_left() {
    return script.next < script.size;
}

}  // namespace

int i2c_open(const char* path) {
    fuzzing::check(std::strcmp(path, "/dev/i2c-0") == 0, std::string("opened ") + path);
    if ((script.setup & 1) != 0) {
        return -1;
    }
    script.adapter_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return script.adapter_fd;
}

int i2c_read_bytes(int fd, unsigned char reg, unsigned char* data, unsigned short count) {
    fuzzing::check(fd == script.adapter_fd, "a read on another descriptor");
    fuzzing::check(reg == kControl && count == kSamples, "not a 64-byte read with control 0x40");
    fuzzing::check(std::all_of(data, data + count, [](unsigned char b) { return b == 0; }),
                   "the sample buffer was not cleared before the read");
    ++script.reads;
    if (!script.in_pass) {
        if (!input_left()) {
            std::longjmp(demo_stopped, 1);
        }
        // A pass: one byte of failed reads before it (0-3), then up to 64 samples.
        script.failures_left = script.data[script.next++] & 3;
        script.in_pass = true;
    }
    if (script.failures_left > 0) {
        --script.failures_left;
        ++script.failed_reads;
        errno = ENXIO;  // nothing acknowledged the address
        return -1;
    }
    script.in_pass = false;
    ++script.passes;
    const size_t got = std::min(kSamples, script.size - script.next);
    std::memcpy(data, script.data + script.next, got);
    script.next += got;
    // Bytes that were not read stay 0 and count as samples too; a 255 ends the pass.
    script.expected_sample_lines += std::find(data, data + kSamples, 255) - data;
    return 0;
}

int i2c_write_bytes(int, unsigned char, unsigned char*, unsigned short) {
    fuzzing::fail("the demo writes no register");
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    std::va_list arguments;
    va_start(arguments, request);
    const unsigned long argument = va_arg(arguments, unsigned long);
    va_end(arguments);
    if (!demo_running || fd != script.adapter_fd) {
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    }
    if (request == I2C_FUNCS) {
        // Asked when a transfer fails: an adapter of plain I2C.
        *reinterpret_cast<unsigned long*>(argument) = I2C_FUNC_I2C;
        return 0;
    }
    static constexpr unsigned long kExpected[][2] = {
        {I2C_SLAVE, 0x48}, {I2C_TIMEOUT, 1}, {I2C_RETRIES, 1}};
    const size_t index = script.requests.size();
    fuzzing::check(index < 3 && request == kExpected[index][0] && argument == kExpected[index][1],
                   "i2c-dev request " + std::to_string(request) + " with " +
                       std::to_string(argument) + " out of order");
    script.requests.push_back(request);
    return (script.setup & (2U << index)) != 0 ? -1 : 0;
}

extern "C" int usleep(useconds_t microseconds) {
    if (!demo_running) {
        const struct timespec pause {
            static_cast<time_t>(microseconds / 1000000),
                static_cast<long>(microseconds % 1000000) * 1000
        };
        return static_cast<int>(syscall(SYS_nanosleep, &pause, nullptr));
    }
    fuzzing::check(microseconds == 500000, "a pause of " + std::to_string(microseconds) + " us");
    if (!input_left()) {
        std::longjmp(demo_stopped, 1);
    }
    return 0;
}

// The other routines of the module reach the lines; the demo never does.
int gpio_init(int, DIRECTION, EDGE) {
    fuzzing::fail("the demo touched a GPIO line");
}
int set_value(int, int) {
    fuzzing::fail("the demo touched a GPIO line");
}
int read_value(int) {
    fuzzing::fail("the demo touched a GPIO line");
}
// No stop signal is ever asked for here, so each pass's stop point returns at once.
void gpio_stop_point() {}

namespace {

// Runs the demo until it returns or the input is used up; true when it returned.
bool run_demo(int& result) {
    demo_running = true;
    if (setjmp(demo_stopped) != 0) {
        demo_running = false;
        return false;
    }
    result = pcf8591_arduino_demo();
    demo_running = false;
    return true;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

// Input: the set-up byte, then passes (a byte of failed reads, up to 64 sample bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::Capture output;
    static fuzzing::Capture errors;
    if (size == 0) {
        return 0;
    }
    script = DemoScript{};
    script.setup = data[0];
    script.data = data + 1;
    script.size = size - 1;

    output.clear();
    errors.clear();
    int result = 0;
    bool returned = false;
    {
        fuzzing::Redirect to_capture(STDOUT_FILENO, output.fd());
        fuzzing::Redirect errors_to_capture(STDERR_FILENO, errors.fd());
        returned = run_demo(result);
    }
    if (script.adapter_fd >= 0 && fcntl(script.adapter_fd, F_GETFD) != -1) {
        close(script.adapter_fd);
    }
    const std::string printed = output.text();

    const bool setup_fails = (script.setup & 0x0F) != 0;
    fuzzing::check(returned == setup_fails, returned ? "the demo returned after its set-up"
                                                     : "the demo ran on after a failed set-up");
    if (returned) {
        fuzzing::check(result == -1, "set-up failure gave " + std::to_string(result));
        fuzzing::check(script.reads == 0, "a read after a failed set-up");
        return 0;
    }
    for (const char* bad : {"nan", "inf", "NAN", "INF"}) {
        fuzzing::check(printed.find(bad) == std::string::npos,
                       std::string("\"") + bad + "\" in the output");
    }
    fuzzing::check(static_cast<int>(count_of(printed, "recive:")) == script.passes,
                   "\"recive:\" is not printed once for every read that succeeded");
    fuzzing::check(
        static_cast<long>(count_of(printed, "receive is ")) == script.expected_sample_lines,
        "sample lines do not match the samples before the first 255");
    const std::string told = errors.text();
    fuzzing::check(
        told == (script.failed_reads == 0 ? ""
                                          : "pcf8591: no sample from 0x48 on "
                                            "/dev/i2c-0: ENXIO (No such device or "
                                            "address): nothing acknowledged the address: "
                                            "check the wiring, the power and the address "
                                            "pins (A0-A2 low for 0x48)\n"),
        "standard error after " + std::to_string(script.failed_reads) + " failed reads: " + told);
    return 0;
}
