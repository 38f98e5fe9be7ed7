// SPDX-License-Identifier: MIT
// What the programs (gpio_demo, dht12_read) take alike on their command lines: lines given as
// numbers or, on the GPIO character device, as the chip's line names; --interface and --chip,
// and the way to the lines they choose with what the kernel offers; help and version asked
// for anywhere among the words.
#pragma once

#include <getopt.h>

#include <array>
#include <string>
#include <vector>

// Lines as a command line gives them, separated by commas: decimal numbers, 0 up to the
// largest int, or with the character device the chip's line names.
struct GpioLineWords {
    std::array<int, 3> lines{};        // a name's place holds -1 - its index until it is looked up
    std::array<std::string, 3> names;  // a line given by its name, else empty
    int count = 0;                     // 0: none given
    bool named = false;
};

// Parses one to `most` (at most 3) lines into `words`, whose places past them keep what they
// held; false, and `words` unchanged, for anything else.
bool gpio_parse_line_words(const char* text, int most, GpioLineWords& words);

// The complaint about a line given twice ("line 79 is given twice; ...", after
// "`lines_option`: " where that is not empty), or "" where each is given once.
std::string gpio_repeated_line_complaint(const GpioLineWords& words, const char* lines_option);

// --interface and --chip as given; empty where not given.
struct GpioInterfaceOptions {
    std::string interface;
    std::string chip;
};

// The complaint about a --chip value, or null where it takes the value.
const char* gpio_chip_option_complaint(const char* value);

// The help line of --interface.
inline constexpr const char* kGpioInterfaceHelp =
    "--interface sysfs|chardev, how the lines are reached: /sys/class/gpio, or the GPIO "
    "character device (the default where there is no /sys/class/gpio)\n";

// The help line of -h, --help and --version.
inline constexpr const char* kGpioHelpAndVersionHelp =
    "-h, --help, this text; --version, the program's version\n";

// The programs' exit statuses for a failure and for a usage error.
inline constexpr int kGpioExitFailure = 1;
inline constexpr int kGpioExitUsage = 2;

// How the choice of the way to the lines ended.
struct GpioWayChoice {
    // 0: chosen; kGpioExitFailure: the chip whose line names were given cannot be opened;
    // kGpioExitUsage: a usage error.
    int status = 0;
    std::string complaint;  // with 1 and 2, what the program tells after its name and ": "
};

// Chooses the way to the lines: sysfs where --interface says so, or where it says nothing and
// /sys/class/gpio exists or the chip's node does not; else the character device, said once on
// standard error after "`program`: " where --interface did not ask for it. With the character
// device the chip is opened and the line names of `words` become their offsets on it.
// `lines_option` names what gave the lines in complaints ("--lines"), or is empty.
GpioWayChoice gpio_choose_way(const char* program, const GpioInterfaceOptions& options,
                              const char* lines_option, GpioLineWords& words);

// Every option the words give, wherever it stands, as getopt_long returns it ('?' for a word
// it refuses), found silently on a copy of the words; the program's own parse then starts
// afresh. Help and version are asked for this way: anywhere, they are all that is done.
std::vector<int> gpio_options_anywhere(int argc, char** argv, const char* short_options,
                                       const option* long_options);
