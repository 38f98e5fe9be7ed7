// SPDX-License-Identifier: MIT
// gpio_demo: runs the test routine of one plug-in module, chosen with -s.
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "kavrel_sensor_cases.h"

namespace {

// The header lines a module is wired to: first signal, second, third.
constexpr int kFirstLine = 79;
constexpr int kSecondLine = 82;
constexpr int kThirdLine = 81;

constexpr int kExitUsage = 2;

// One device name and the routine that tests it; the routine's arity says which lines it gets.
struct Device {
    constexpr Device(std::string_view device_name, void (*routine)(int))
        : name(device_name), one_line(routine) {}
    constexpr Device(std::string_view device_name, void (*routine)(int, int))
        : name(device_name), two_lines(routine) {}
    constexpr Device(std::string_view device_name, void (*routine)(int, int, int))
        : name(device_name), three_lines(routine) {}

    void run() const {
        if (three_lines != nullptr) {
            three_lines(kFirstLine, kSecondLine, kThirdLine);
        } else if (two_lines != nullptr) {
            two_lines(kFirstLine, kSecondLine);
        } else {
            one_line(kFirstLine);
        }
    }

    std::string_view name;
    void (*one_line)(int) = nullptr;
    void (*two_lines)(int, int) = nullptr;
    void (*three_lines)(int, int, int) = nullptr;
};

// Tried in this order; the first exact match wins.
constexpr std::array kDevices{
    Device{"flame", kavrel_sensor_flame},
    Device{"relay", kavrel_sensor_relay},
    Device{"pushbotton", kavrel_sensor_pushbotton},
    Device{"shock", kavrel_sensor_shock},
    Device{"minireed", kavrel_sensor_minireed},
    Device{"reed", kavrel_sensor_reed},
    Device{"buzzer", kavrel_sensor_buzzer},
    Device{"passivebuzzer", kavrel_sensor_passive_buzzer},
    Device{"twocolor", kavrel_sensor_twocolor_led},
    Device{"littletwocolor", kavrel_sensor_little_twocolor_led},
    Device{"sevencolor", kavrel_sensor_7color_flash},
    Device{"laseremit", kavrel_sensor_laser_emit},
    Device{"threecolor", kavrel_sensor_threecolor_led},
    Device{"threecolorsmd", kavrel_sensor_threecolor_smd},
    Device{"tiltswitch", kavrel_sensor_tilt_switch},
    Device{"hall", kavrel_sensor_hall_magnatic},
    Device{"analoghall", kavrel_sensor_hall_magnatic},
    Device{"linearhall", kavrel_sensor_linear_hall},
    Device{"touch", kavrel_sensor_touch},
    Device{"photoresistor", kavrel_sensor_photoresistor},
    Device{"ballswitch", kavrel_sensor_ball_switch},
    Device{"lightcup", kavrel_sensor_light_cup},
    Device{"iremit", kavrel_sensor_IRemission},
    Device{"sound", kavrel_sensor_microphone},
    Device{"tap", kavrel_sensor_tap_module},
    Device{"lightblock", kavrel_sensor_light_block},
    Device{"track", kavrel_sensor_tracking},
    Device{"avoid", kavrel_sensor_avoid},
    Device{"rotary", kavrel_sensor_rotary_encode},
};
static_assert(kDevices.size() == 29);

void usage(char** argv) {
    std::printf(
        "Usage: %s [Options]\n\nOptions:\n-s devicename, device name list includes "
        "flame/relay/pushbotton/shock/minireed/reed/buzzer/passivebuzzer/twocolor/"
        "littletwocolor/sevencolor/laseremit/threecolor/threecolorsmd/tiltswitch/touch/"
        "photoresistor/ballswitch/lightcup/iremit/sound/tap/lightblock\n",
        argv[0] != nullptr ? argv[0] : "gpio_demo");
}

}  // namespace

int main(int argc, char** argv) {
    // The default 50 us timer slack would stretch every pause of the routines by as much.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::string device_name;
    int option = 0;
    while ((option = getopt(argc, argv, "s:")) != -1) {
        if (option != 's') {
            // getopt has already written its complaint to standard error.
            usage(argv);
            return kExitUsage;
        }
        device_name = optarg;
        std::printf("optarg is %s, kavrel_case: %s \n", optarg, device_name.c_str());
    }

    std::puts("test the device begins in 3 seconds.");
    sleep(3);

    for (const Device& device : kDevices) {
        if (device.name == device_name) {
            device.run();
            return 0;
        }
    }
    std::puts("there is no options. ");
    usage(argv);
    return kExitUsage;
}
