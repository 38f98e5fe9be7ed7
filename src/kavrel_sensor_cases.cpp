// SPDX-License-Identifier: MIT
// One routine per kind of plug-in module, and the PCF8591 thermistor demo.
#include "kavrel_sensor_cases.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "gpio_common.h"
#include "gpio_common_explain.h"
#include "iic_common.h"
#include "iic_common_bus.h"

namespace {

// A pause of 0 stands for no pause at all: no sleep call is made. A stop signal cuts a
// pause short, so the routine ends here rather than at its next line access.
void pause_us(useconds_t us) {
    if (us != 0) {
        usleep(us);
    }
    gpio_stop_point();
}

void pause_s(unsigned int seconds) {
    sleep(seconds);
    gpio_stop_point();
}

// ---- Input-module monitors ------------------------------------------------------------------

constexpr const char* kActiveNow = "the device active now.";
constexpr const char* kMiniReedNegative = "the device mini reed is not magnetic inductive.";
constexpr const char* kMiniReedPositive = "the device mini reed is magnetic inductive.";

enum class Reads {
    two,       // two separate reads per cycle: a negative test, then an independent positive test
    either_or  // one read per cycle: positive level or anything else
};
enum class Indicator { none, follows };

struct InputMonitor {
    int cycles;
    int negative_level;  // the positive level is the other of 0 and 1
    Indicator indicator;
    const char* negative_message;
    useconds_t negative_pause;
    const char* positive_message;
    const char* positive_follow;  // printed right after the positive message
    useconds_t positive_pause;
    useconds_t end_pause;
    Reads reads;
};

// clang-format off
//   cycles, negative level, indicator,
//   negative message, pause,
//   positive message, its following line, pause,
//   end-of-cycle pause, reads per cycle
constexpr InputMonitor kPushButton{930, 1, Indicator::none,
    "button is not pushed.", 0,
    "button is pushed.", "developer can add codes here.", 0,
    10000, Reads::either_or};
constexpr InputMonitor kShock{31000, 1, Indicator::none,
    "the device is not shocked.", 1000,
    "the device shocked.", kActiveNow, 0,
    1000, Reads::two};
constexpr InputMonitor kMiniReed{31000, 1, Indicator::none,
    kMiniReedNegative, 1000,
    kMiniReedPositive, kActiveNow, 0,
    1000, Reads::two};
constexpr InputMonitor kReed{31000, 1, Indicator::follows,
    kMiniReedNegative, 10000,
    kMiniReedPositive, kActiveNow, 0,
    1000, Reads::two};
constexpr InputMonitor kTiltSwitch{31000, 1, Indicator::none,
    "the device tilt swith is closed.", 10000,
    "the device tilt switch is open.", kActiveNow, 0,
    1000, Reads::two};
constexpr InputMonitor kHallMagnetic{310000, 1, Indicator::none,
    "the device halt magnatic is negative.", 10000,
    "the device halt magnatic is positive.", kActiveNow, 0,
    1000, Reads::two};
constexpr InputMonitor kLinearHall{31000, 1, Indicator::follows,
    "the device linear hall is negative.", 0,
    "the device linear hall is positive.", kActiveNow, 0,
    10000, Reads::two};
constexpr InputMonitor kFlame{31000, 1, Indicator::follows,
    "the device flame is negative.", 10000,
    "the device flame is positive.", kActiveNow, 0,
    10000, Reads::two};
constexpr InputMonitor kTouch{3100000, 1, Indicator::follows,
    "the device touch is negative.", 10000,
    "the device touch is positive.", kActiveNow, 0,
    1000, Reads::two};
constexpr InputMonitor kBallSwitch{310000, 1, Indicator::none,
    "the device ball switch is negative.", 100000,
    "the device ball switch is positive.", kActiveNow, 10000,
    0, Reads::two};
constexpr InputMonitor kMicrophone{31000, 0, Indicator::follows,
    "the device microphone is negative.", 1000,
    "the device microphone is positive.", kActiveNow, 1000,
    5000, Reads::two};
constexpr InputMonitor kPhotoresistor{31000, 0, Indicator::none,
    "the device photoresistor is negative.", 0,
    "the device photoresistor is positive.", kActiveNow, 0,
    10000, Reads::two};
constexpr InputMonitor kLightCup{3100000, 1, Indicator::follows,
    "the device light cup is negative.", 10000,
    "the device light cup is positive.", kActiveNow, 10000,
    1000, Reads::two};
constexpr InputMonitor kTapModule{31000, 1, Indicator::none,
    "the device tap module is negative.", 0,
    "the device tap module is positive.", kActiveNow, 0,
    10000, Reads::two};
constexpr InputMonitor kLightBlock{31000, 0, Indicator::none,
    "the device light block is negative.", 0,
    "the device light block is positive.", kActiveNow, 0,
    10000, Reads::two};
constexpr InputMonitor kTracking{31000, 1, Indicator::none,
    "the device track is negative.", 0,
    "the device track is positive.", kActiveNow, 0,
    10000, Reads::two};
constexpr InputMonitor kAvoid{31000, 1, Indicator::none,
    "the device avoid is negative.", 0,
    "the device avoid is positive.", kActiveNow, 0,
    10000, Reads::two};
// clang-format on

// The indicator follows the messages, not the raw level: 0 before the negative message,
// 1 after the positive pair.
void negative_branch(const InputMonitor& monitor, int indicator) {
    if (monitor.indicator == Indicator::follows) {
        set_value(indicator, 0);
    }
    std::puts(monitor.negative_message);
    pause_us(monitor.negative_pause);
}

void positive_branch(const InputMonitor& monitor, int indicator) {
    std::puts(monitor.positive_message);
    std::puts(monitor.positive_follow);
    if (monitor.indicator == Indicator::follows) {
        set_value(indicator, 1);
    }
    pause_us(monitor.positive_pause);
}

// Set-up results are ignored on purpose: the cycles run whatever the set-up did.
void run_monitor(const InputMonitor& monitor, int input, int indicator = -1) {
    gpio_init(input, IN, NONE);
    if (monitor.indicator == Indicator::follows) {
        gpio_init(indicator, OUT, NONE);
    }
    const int positive_level = 1 - monitor.negative_level;
    for (int cycle = 0; cycle < monitor.cycles; ++cycle) {
        if (monitor.reads == Reads::either_or) {
            if (read_value(input) != positive_level) {
                negative_branch(monitor, indicator);
            } else {
                positive_branch(monitor, indicator);
            }
        } else {
            // Exact comparisons: a failed read (-1) takes neither branch.
            if (read_value(input) == monitor.negative_level) {
                negative_branch(monitor, indicator);
            }
            if (read_value(input) == positive_level) {
                positive_branch(monitor, indicator);
            }
        }
        pause_us(monitor.end_pause);
    }
}

// ---- Output-module drivers ------------------------------------------------------------------

// One step of an LED pattern: a pause, then one level per line in parameter order.
struct Step {
    useconds_t pause_before;
    std::array<int, 3> levels;
};

struct LedPattern {
    int cycles;
    std::array<Step, 4> steps;
    useconds_t closing_pause;  // after the last step of every cycle; 0 for none
};

// clang-format off
constexpr LedPattern kTwoColorPattern{310, {{
    {10000, {1, 0}},
    {10000, {0, 1}},
    {10000, {1, 1}},
    {10000, {0, 0}},
}}, 2000};
constexpr LedPattern kThreeColorPattern{310, {{
    {15000, {1, 0, 0}},
    {15000, {0, 1, 1}},
    {15000, {1, 1, 0}},
    {15000, {0, 0, 0}},
}}, 0};
// clang-format on

void setup_outputs(std::span<const int> lines) {
    for (const int line : lines) {
        gpio_init(line, OUT, NONE);
    }
}

void play_pattern(const LedPattern& pattern, std::span<const int> lines) {
    setup_outputs(lines);
    for (int cycle = 0; cycle < pattern.cycles; ++cycle) {
        for (const Step& step : pattern.steps) {
            pause_us(step.pause_before);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                set_value(lines[i], step.levels[i]);
            }
        }
        pause_us(pattern.closing_pause);
    }
}

// The steady-light modules: on once, held for 310 pauses of 10 ms, off once.
void hold_high(int line) {
    constexpr int kPauses = 310;
    constexpr useconds_t kPause = 10000;
    setup_outputs(std::array{line});
    set_value(line, 1);
    for (int cycle = 0; cycle < kPauses; ++cycle) {
        pause_us(kPause);
    }
    set_value(line, 0);
}

// Periods of (1, half a period, 0, half a period), starting with 1 and ending at 0.
void square_wave(int line, int periods, useconds_t half_period) {
    for (int period = 0; period < periods; ++period) {
        set_value(line, 1);
        pause_us(half_period);
        set_value(line, 0);
        pause_us(half_period);
    }
}

// ---- Rotary encoder -------------------------------------------------------------------------

using StepFlags = std::array<int32_t, 3>;

constexpr const char* kRightMessage =
    "the device rotary is turnning right.................................................";
constexpr const char* kLeftMessage =
    "the device rotary is turnning left xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

void arm(StepFlags& flags, int32_t& stage) {
    flags[0] = 1;
    stage = 1;
}

void advance(StepFlags& flags, int32_t& stage) {
    if (flags[0] != 0 && stage == 1) {
        flags[1] = 1;
        stage = 2;
    }
}

// Stage 3 is reached and left within the same call, so it never outlasts a poll.
void finish(StepFlags& flags, int32_t& stage, const char* message) {
    if (flags[0] != 0 && flags[1] != 0 && stage == 2) {
        flags[2] = 1;
        stage = 3;
    }
    if (flags[0] != 0 && flags[1] != 0 && flags[2] != 0 && stage == 3) {
        std::puts(message);
        flags[2] = 0;
        flags[1] = 0;
        flags[0] = 0;
        stage = 0;
    }
}

// ---- PCF8591 thermistor demo ----------------------------------------------------------------

// Steinhart-Hart coefficients of the NTC thermistor.
constexpr double kA = 0.001129148;
constexpr double kB = 0.000234125;
constexpr double kC = 8.76741e-08;
constexpr double kKelvinOffset = 273.15;

// The converter reads a divider: thermistor R to ground, Rs = 10 kOhm pull-up to VCC, so
// code = 255 * R / (R + Rs) and R = Rs * code / (255 - code). A code of 255 is never passed.
constexpr long long kPullUpOhm = 10000;
constexpr long long kFullScale = 255;

long long thermistor_ohm(unsigned int code) {
    return kPullUpOhm * code / (kFullScale - code);
}

void print_temperature(double resistance) {
    double value = std::log(resistance);
    std::printf("temp1 is %lf\n", value);
    // 1 / (A + B L + C L^3), in this order of operations.
    double t = value * kC;
    t = t * value;
    t = t + kB;
    t = t * value;
    t = t + kA;
    value = 1 / t;
    std::printf("temp2 is %lf\n", value);
    value = value - kKelvinOffset;
    std::printf("temp is %lf\n", value);
}

// An SMBus-only controller (its I2C_FUNCS without I2C_FUNC_I2C) refuses the plain read and
// write messages the PCF8591 demo makes, with EOPNOTSUPP; i2cdetect still finds the device
// through SMBus.
constexpr const char* kNoPlainI2c =
    "the adapter cannot make plain I2C transfers (I2C_FUNCS: SMBus only), which the PCF8591 "
    "demo needs";

bool adapter_lacks_plain_i2c(int fd) {
    unsigned long functions = 0;
    return ioctl(fd, I2C_FUNCS, &functions) == 0 && (functions & I2C_FUNC_I2C) == 0;
}

// What a failed transfer's errno says to do: no acknowledge (ENXIO, or EREMOTEIO from
// adapters that report every NACK so) or a broken transfer (EIO).
const char* transfer_advice(int error) {
    if (error == ENXIO || error == EREMOTEIO) {
        return ": nothing acknowledged the address: check the wiring, the power and the "
               "address pins (A0-A2 low for 0x48)";
    }
    if (error == EIO) {
        return ": the transfer broke off on the bus: check the wiring of SDA and SCL, their "
               "pull-up resistors (to 3.3 V) and the address";
    }
    return "";
}

// Failed passes are retried at once and their stdout line repeats without end, so the
// first one alone is told on standard error, with the system's reason.
void report_failed_transfer(int fd, const char* device, unsigned long address, int error) {
    std::fprintf(stderr, "pcf8591: no sample from 0x%02lx on %s: %s", address, device,
                 GpioErrorText(error).text);
    const bool smbus_only = adapter_lacks_plain_i2c(fd);
    std::fprintf(stderr, "%s%s\n", smbus_only ? ": " : "",
                 smbus_only ? kNoPlainI2c : transfer_advice(error));
}

// A set-up request the adapter refused, told in words beside the demo's own line.
void report_failed_request(int bus, const char* device, const char* request, unsigned long address,
                           int error) {
    std::fprintf(stderr, "pcf8591: %s on %s refused: %s", request, device,
                 GpioErrorText(error).text);
    if (error == EBUSY) {
        std::fprintf(stderr,
                     ": a kernel driver owns address 0x%02lx (the hwmon pcf8591 driver, or a "
                     "device tree entry): unbind it (echo %d-00%02lx > "
                     "/sys/bus/i2c/devices/%d-00%02lx/driver/unbind) or read the converter "
                     "through its driver",
                     address, bus, address, bus, address);
    }
    std::fputc('\n', stderr);
}

// Whether a device acknowledges the address: I2C_SLAVE and a one-byte read, which starts a
// conversion of a PCF8591 and changes nothing (a probe, as i2cdetect makes); the errno, or 0.
int probe_address(int fd, unsigned long address) {
    if (ioctl(fd, I2C_SLAVE, address) < 0) {
        return errno;
    }
    unsigned char byte = 0;
    return read(fd, &byte, 1) < 0 ? errno : 0;
}

// The adapter nodes that do exist, where the one asked for does not: another bus may be the
// header's. Nothing where there is none at all.
template <typename Tell>
void tell_other_adapters(Tell tell) {
    std::array<char, 256> present{};
    if (i2c_nodes_present(present.data(), static_cast<int>(present.size()))) {
        tell(present.data());
    }
}

}  // namespace

void kavrel_sensor_pushbotton(int input) {
    run_monitor(kPushButton, input);
}
void kavrel_sensor_shock(int input) {
    run_monitor(kShock, input);
}
void kavrel_sensor_minireed(int input) {
    run_monitor(kMiniReed, input);
}
void kavrel_sensor_reed(int input, int indicator) {
    run_monitor(kReed, input, indicator);
}
void kavrel_sensor_tilt_switch(int input) {
    run_monitor(kTiltSwitch, input);
}
void kavrel_sensor_hall_magnatic(int input) {
    run_monitor(kHallMagnetic, input);
}
void kavrel_sensor_linear_hall(int input, int indicator) {
    run_monitor(kLinearHall, input, indicator);
}
void kavrel_sensor_flame(int input, int indicator) {
    run_monitor(kFlame, input, indicator);
}
void kavrel_sensor_touch(int input, int indicator) {
    run_monitor(kTouch, input, indicator);
}
void kavrel_sensor_ball_switch(int input) {
    run_monitor(kBallSwitch, input);
}
void kavrel_sensor_microphone(int input, int indicator) {
    run_monitor(kMicrophone, input, indicator);
}
void kavrel_sensor_photoresistor(int input) {
    run_monitor(kPhotoresistor, input);
}
void kavrel_sensor_light_cup(int input, int indicator) {
    run_monitor(kLightCup, input, indicator);
}
void kavrel_sensor_tap_module(int input) {
    run_monitor(kTapModule, input);
}
void kavrel_sensor_light_block(int input) {
    run_monitor(kLightBlock, input);
}
void kavrel_sensor_tracking(int input) {
    run_monitor(kTracking, input);
}
void kavrel_sensor_avoid(int input) {
    run_monitor(kAvoid, input);
}

namespace {

// Which table row each input monitor runs, for kavrel_sensor_active_level.
template <typename Routine>
struct MonitorOf {
    Routine routine;
    const InputMonitor* monitor;
};
using OneLine = void (*)(int);
using TwoLines = void (*)(int, int);
// clang-format off
constexpr MonitorOf<OneLine> kOneLineMonitors[] = {
    {kavrel_sensor_pushbotton, &kPushButton}, {kavrel_sensor_shock, &kShock},
    {kavrel_sensor_minireed, &kMiniReed}, {kavrel_sensor_tilt_switch, &kTiltSwitch},
    {kavrel_sensor_hall_magnatic, &kHallMagnetic}, {kavrel_sensor_ball_switch, &kBallSwitch},
    {kavrel_sensor_photoresistor, &kPhotoresistor}, {kavrel_sensor_tap_module, &kTapModule},
    {kavrel_sensor_light_block, &kLightBlock}, {kavrel_sensor_tracking, &kTracking},
    {kavrel_sensor_avoid, &kAvoid},
};
constexpr MonitorOf<TwoLines> kTwoLineMonitors[] = {
    {kavrel_sensor_reed, &kReed}, {kavrel_sensor_linear_hall, &kLinearHall},
    {kavrel_sensor_flame, &kFlame}, {kavrel_sensor_touch, &kTouch},
    {kavrel_sensor_microphone, &kMicrophone}, {kavrel_sensor_light_cup, &kLightCup},
};
// clang-format on

template <typename Routine, std::size_t N>
int active_level_of(const MonitorOf<Routine> (&monitors)[N], Routine routine) {
    for (const MonitorOf<Routine>& row : monitors) {
        if (row.routine == routine) {
            return 1 - row.monitor->negative_level;
        }
    }
    return -1;
}

}  // namespace

int kavrel_sensor_active_level(void (*routine)(int)) {
    return active_level_of(kOneLineMonitors, routine);
}
int kavrel_sensor_active_level(void (*routine)(int, int)) {
    return active_level_of(kTwoLineMonitors, routine);
}

// An active buzzer sounds while its line is high: ten beeps of 100 ms on, 100 ms off.
void kavrel_sensor_buzzer(int line) {
    constexpr int kBeeps = 10;
    constexpr useconds_t kHalfPeriod = 100000;
    setup_outputs(std::array{line});
    square_wave(line, kBeeps, kHalfPeriod);
}

// Two tones in turn, for ever: the process is stopped from outside.
void kavrel_sensor_passive_buzzer(int line) {
    constexpr int kPeriodsPerTone = 80;
    constexpr useconds_t kHighToneHalfPeriod = 1000;
    constexpr useconds_t kLowToneHalfPeriod = 2000;
    setup_outputs(std::array{line});
    for (;;) {
        square_wave(line, kPeriodsPerTone, kHighToneHalfPeriod);
        square_wave(line, kPeriodsPerTone, kLowToneHalfPeriod);
    }
}

void kavrel_sensor_twocolor_led(int first, int second) {
    play_pattern(kTwoColorPattern, std::array{first, second});
}

void kavrel_sensor_little_twocolor_led(int first, int second) {
    kavrel_sensor_twocolor_led(first, second);
}

void kavrel_sensor_7color_flash(int line) {
    hold_high(line);
}

void kavrel_sensor_laser_emit(int line) {
    hold_high(line);
}

void kavrel_sensor_threecolor_led(int first, int second, int third) {
    play_pattern(kThreeColorPattern, std::array{first, second, third});
}

void kavrel_sensor_threecolor_smd(int first, int second, int third) {
    kavrel_sensor_threecolor_led(first, second, third);
}

void kavrel_sensor_relay(int line) {
    constexpr int kCycles = 10;
    setup_outputs(std::array{line});
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        set_value(line, 1);
        std::puts("the device relay is active.");
        pause_s(1);
        set_value(line, 0);
        pause_s(1);
    }
}

// The emitter is driven high again every cycle and left on.
void kavrel_sensor_IRemission(int line) {
    constexpr int kCycles = 310000;
    constexpr useconds_t kPause = 1000;
    setup_outputs(std::array{line});
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        set_value(line, 1);
        pause_us(kPause);
    }
}

void kavrel_sensor_rotary_encode(int sw, int dt, int clk) {
    // Kept across calls, so that a step half seen at the end of one call completes in the next.
    static StepFlags step_right{};
    static int32_t last_right_status = 0;
    static StepFlags step_left{};
    static int32_t last_left_status = 0;

    constexpr int kPolls = 31000;
    constexpr useconds_t kPollPause = 10000;

    gpio_init(sw, IN, NONE);
    gpio_init(dt, IN, NONE);
    gpio_init(clk, IN, NONE);
    for (int poll = 0; poll < kPolls; ++poll) {
        const int dt_level = read_value(dt);
        const int clk_level = read_value(clk);
        const int sw_level = read_value(sw);
        std::printf("sw is %d, clk is %d, and dt is %d\n", sw_level, clk_level, dt_level);

        // Within a poll the right-step action always runs first; a failed read (-1) acts on none.
        if (clk_level == 0 && dt_level == 0) {
            finish(step_right, last_right_status, kRightMessage);
            finish(step_left, last_left_status, kLeftMessage);
        } else if (clk_level == 1 && dt_level == 1) {
            arm(step_right, last_right_status);
            arm(step_left, last_left_status);
        } else if (clk_level == 0 && dt_level == 1) {
            finish(step_right, last_right_status, kRightMessage);
            advance(step_left, last_left_status);
        } else if (clk_level == 1 && dt_level == 0) {
            advance(step_right, last_right_status);
            finish(step_left, last_left_status, kLeftMessage);
        }
        pause_us(kPollPause);
    }
}

int pcf8591_arduino_demo() {
    return pcf8591_arduino_demo_on_bus(0);
}

int pcf8591_arduino_demo_on_bus(int bus) {
    constexpr unsigned long kAddress = 0x48;  // all three address pins low
    constexpr unsigned long kTimeout = 1;     // in units of 10 ms
    constexpr unsigned long kRetries = 1;
    // Analogue output on, four single-ended inputs, no auto-increment, channel 0.
    constexpr unsigned char kControl = 0x40;
    constexpr unsigned short kSamples = 64;
    constexpr unsigned char kEndOfSamples = 255;
    constexpr useconds_t kPassPause = 500000;

    std::array<char, kI2cNodeSize> node{};
    i2c_node_path(bus, node.data());
    const char* const kDevice = node.data();

    const int fd = i2c_open(kDevice);
    if (fd == -1) {
        std::puts("i2c open error.");
        if (access(kDevice, F_OK) != 0 && errno == ENOENT) {
            tell_other_adapters([kDevice](const char* present) {
                std::fprintf(stderr,
                             "pcf8591: there is no %s; the I2C adapters here are %s "
                             "(pcf8591_demo --i2c-bus N picks one)\n",
                             kDevice, present);
            });
        }
        return -1;
    }
    const struct {
        unsigned long request;
        const char* name;
        unsigned long argument;
    } requests[] = {{I2C_SLAVE, "I2C_SLAVE 0x48", kAddress},
                    {I2C_TIMEOUT, "I2C_TIMEOUT", kTimeout},
                    {I2C_RETRIES, "I2C_RETRIES", kRetries}};
    for (const auto& request : requests) {
        if (ioctl(fd, request.request, request.argument) < 0) {
            const int error = errno;
            std::puts("Failed to connect to the sensor");
            report_failed_request(bus, kDevice, request.name, kAddress, error);
            close(fd);
            return -1;
        }
    }

    std::array<unsigned char, kSamples> samples{};
    bool failure_told = false;
    for (;;) {
        gpio_stop_point();  // the failed passes follow each other without a pause
        samples.fill(0);
        if (i2c_read_bytes(fd, kControl, samples.data(), kSamples) < 0) {
            if (!failure_told) {
                report_failed_transfer(fd, kDevice, kAddress, errno);
                failure_told = true;
            }
            continue;  // retried at once: the failure line was printed by the transfer
        }
        std::printf("recive:");
        for (const unsigned char sample : samples) {
            if (sample == kEndOfSamples) {
                break;
            }
            std::printf("receive is %d\n", sample);
            const long long ohm = thermistor_ohm(sample);
            if (ohm == 0) {
                std::puts("thermistor reads 0 ohm: no temperature");
            } else {
                print_temperature(static_cast<double>(ohm));
            }
        }
        std::printf("\n");
        pause_us(kPassPause);
    }
}

int pcf8591_check(int bus) {
    std::array<char, kI2cNodeSize> node{};
    i2c_node_path(bus, node.data());
    const char* const kAdapter = node.data();
    constexpr unsigned long kAddress = 0x48;
    int problems = 0;
    const int fd = open(kAdapter, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::printf("problem: %s: cannot be opened for reading and writing: %s%s\n", kAdapter,
                    GpioErrorText(error).text,
                    error == ENOENT   ? ": the I2C adapter is not enabled, or the i2c-dev module "
                                        "is not loaded"
                    : error == EACCES ? ": run as root, or as a member of the group that owns it "
                                        "(often i2c)"
                                      : "");
        if (error == ENOENT) {
            tell_other_adapters([](const char* present) {
                std::printf(
                    "note: the I2C adapters here are %s: --i2c-bus N checks the "
                    "converter on /dev/i2c-N\n",
                    present);
            });
        }
        return 1;
    }
    std::printf("ok: %s: opened for reading and writing\n", kAdapter);
    if (ioctl(fd, I2C_SLAVE, kAddress) < 0) {
        const int error = errno;
        std::printf("problem: address 0x%02lx: cannot be selected: %s%s\n", kAddress,
                    GpioErrorText(error).text,
                    error == EBUSY ? ": a kernel driver owns this address" : "");
        close(fd);
        return 1;
    }
    if (adapter_lacks_plain_i2c(fd)) {
        std::printf("problem: %s: %s\n", kAdapter, kNoPlainI2c);
        // An SMBus receive byte is the read such an adapter can make: it says whether the
        // converter is there all the same.
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data request{I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data};
        if (ioctl(fd, I2C_SMBUS, &request) == 0) {
            std::printf("note: address 0x%02lx: a device answers an SMBus receive byte\n",
                        kAddress);
        } else {
            const int error = errno;
            std::printf(
                "note: address 0x%02lx: nothing answers an SMBus receive byte either: "
                "%s\n",
                kAddress, GpioErrorText(error).text);
        }
        close(fd);
        return 1;
    }
    // One byte read starts a conversion and changes nothing: a probe, as i2cdetect makes.
    unsigned char byte = 0;
    if (read(fd, &byte, 1) < 0) {
        const int error = errno;
        std::printf("problem: address 0x%02lx: nothing answers: %s%s\n", kAddress,
                    GpioErrorText(error).text,
                    error == ENXIO || error == EREMOTEIO
                        ? ": check the wiring, the power and the address pins (A0-A2 low)"
                    : error == EIO ? ": the transfer broke off on the bus: check the wiring of "
                                     "SDA and SCL, their pull-up resistors (to 3.3 V) and the "
                                     "address"
                                   : "");
        ++problems;
        // A converter with its address pins set answers at 0x49-0x4f instead.
        bool found = false;
        for (unsigned long address = kAddress + 1; address <= kAddress + 7; ++address) {
            if (probe_address(fd, address) == 0) {
                const unsigned long pins = address - kAddress;
                std::printf(
                    "note: address 0x%02lx: a device answers: a PCF8591 there has its "
                    "address pins A2 A1 A0 at %lu %lu %lu; the demo asks 0x48 only, "
                    "with all three low\n",
                    address, (pins >> 2) & 1, (pins >> 1) & 1, pins & 1);
                found = true;
            }
        }
        if (!found) {
            std::printf(
                "note: addresses 0x49-0x4f, where a PCF8591 with its address pins set "
                "answers: nothing answers there either\n");
        }
    } else {
        std::printf("ok: address 0x%02lx: a device answers\n", kAddress);
    }
    close(fd);
    return problems;
}
