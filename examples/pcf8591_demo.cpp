// SPDX-License-Identifier: MIT
// pcf8591_demo [--i2c-bus N]: prints PCF8591 samples and thermistor temperatures until it is
// stopped.
#include <getopt.h>

#include <cstdio>

#include "gpio_common.h"
#include "iic_common_bus.h"
#include "kavrel_sensor_cases.h"

namespace {

constexpr int kExitUsage = 2;

void usage(FILE* stream) {
    std::fprintf(stream,
                 "Usage: pcf8591_demo [--i2c-bus N]\n"
                 "--i2c-bus N, the converter's I2C bus: /dev/i2c-N instead of /dev/i2c-0 (on a "
                 "Raspberry Pi the header's pins 3 and 5 are bus 1)\n"
                 "-h, --help, this text\n");
}

}  // namespace

int main(int argc, char** argv) {
    constexpr option kLongOptions[] = {
        {"i2c-bus", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int bus = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
        if (option == 'b') {
            bus = i2c_bus_number(optarg);
            if (bus < 0) {
                std::fprintf(stderr,
                             "pcf8591_demo: --i2c-bus takes a bus number from 0 to %d, not "
                             "'%s'\n",
                             kI2cBusLast, optarg);
                usage(stderr);
                return kExitUsage;
            }
        } else if (option == 'h') {
            usage(stdout);
            return 0;
        } else {
            // getopt has already written its complaint to standard error.
            usage(stderr);
            return kExitUsage;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "pcf8591_demo: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return kExitUsage;
    }
    // Ctrl-C ends the demo between passes, with its output flushed, by the signal.
    gpio_stop_on_signals();
    // The demo returns only when its set-up failed, after saying why.
    pcf8591_arduino_demo_on_bus(bus);
    return 1;
}
