// SPDX-License-Identifier: MIT
// dht12_read LINE: reads one humidity and temperature frame from a DHT12 on GPIO line LINE,
// reached through sysfs or the GPIO character device as gpio_demo reaches its lines.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dht12.h"
#include "gpio_common_command_line.h"

namespace {

constexpr const char* kUsage =
    "usage: dht12_read [--interface sysfs|chardev] [--chip NAME|PATH] LINE\n";

void help() {
    std::printf(
        "%s\nReads one humidity and temperature frame from a DHT12 whose data pin is on LINE: "
        "the kernel's line number, or with the character device the chip's offset or the "
        "line's name.\n\nOptions:\n"
        "%s"
        "--chip NAME|PATH, with the character device: the chip (gpiochip0), whose offset or "
        "line name LINE gives\n"
        "%s",
        kUsage, kGpioInterfaceHelp, kGpioHelpAndVersionHelp);
}

enum { kInterfaceOption = 256, kChipOption, kVersionOption };
constexpr const char* kShortOptions = "h";
constexpr option kLongOptions[] = {
    {"interface", required_argument, nullptr, kInterfaceOption},
    {"chip", required_argument, nullptr, kChipOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Tells why the program stops, and returns its exit status.
int refuse(const std::string& complaint, int status = kGpioExitUsage) {
    std::fprintf(stderr, "dht12_read: %s\n", complaint.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    bool help_asked = false;
    bool version_asked = false;
    for (const int option : gpio_options_anywhere(argc, argv, kShortOptions, kLongOptions)) {
        help_asked = help_asked || option == 'h';
        version_asked = version_asked || option == kVersionOption;
    }
    if (help_asked) {
        help();
        return 0;
    }
    if (version_asked) {
        std::printf("dht12_read %s\n", GPIO_DEMO_VERSION);
        return 0;
    }

    GpioInterfaceOptions way;
    int option = 0;
    while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (option == kInterfaceOption) {
            way.interface = optarg;
        } else if (option == kChipOption) {
            way.chip = optarg;
            if (const char* complaint = gpio_chip_option_complaint(optarg)) {
                return refuse(complaint);
            }
        } else {
            // getopt has already written its complaint to standard error.
            std::fputs(kUsage, stderr);
            return kGpioExitUsage;
        }
    }
    if (argc - optind != 1) {
        std::fputs(kUsage, stderr);
        return kGpioExitUsage;
    }
    // A number is decimal digits only, 0 up to the largest int: a bad line number must fail
    // loudly, never pick another line (kernels that number a chip from 512 give lines above
    // 255). A word that begins with no digit is a line's name.
    const char* word = argv[optind];
    GpioLineWords line;
    if (!gpio_parse_line_words(word, 1, line)) {
        return refuse(std::string("invalid line number '") + word +
                      "': expected a number from 0, or with the character device a line "
                      "name");
    }
    const GpioWayChoice chosen = gpio_choose_way("dht12_read", way, "", line);
    if (chosen.status != 0) {
        return refuse(chosen.complaint, chosen.status);
    }

    DHT12_init_line(line.lines[0]);
    uint8_t temperature = 0;
    uint8_t humidity = 0;
    // The reader has said on standard error why a read gave no measurement.
    if (DHT12_read(&temperature, &humidity) != 0) {
        std::fprintf(stderr, "dht12_read: no reading from line %d\n", line.lines[0]);
        return kGpioExitFailure;
    }
    std::printf("humidity: %u %%, temperature: %u C\n", static_cast<unsigned int>(humidity),
                static_cast<unsigned int>(temperature));
    return 0;
}
