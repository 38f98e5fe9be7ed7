// SPDX-License-Identifier: MIT
// What the programs take alike on their command lines, and the way to the lines they choose.
#include "gpio_common_command_line.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "gpio_common.h"
#include "gpio_common_access.h"
#include "gpio_common_explain.h"
#include "gpio_common_probe.h"
#include "gpio_common_sysfs_paths.h"

namespace {

// The chip the character device's way opens where --chip names none.
constexpr const char* kDefaultChip = "gpiochip0";

// "--lines: " before a complaint about the lines, or nothing for lines given otherwise.
std::string lines_prefix(const char* lines_option) {
    // The option is tested for emptiness, not for null, so callers without one pass "".
    return *lines_option != '\0' ? std::string(lines_option) + ": " : std::string();
}

// The first line given by its name.
const std::string& first_name(const GpioLineWords& words) {
    for (const std::string& name : words.names) {
        if (!name.empty()) {
            return name;
        }
    }
    // Reached only when no line has a name, and the result is then empty; gpio_choose_way asks
    // only where `named` is set. The reference lives as long as `words`.
    return words.names[0];
}

// A line given twice, or -1.
int repeated_line(const GpioLineWords& words) {
    // Each line is compared with those before it: for 5,7,5 the match comes at i = 2, j = 0 and
    // gives 5. Names not yet looked up hold -1, -2 and -3 by place, so they match neither each
    // other nor a number.
    for (int i = 1; i < words.count; ++i) {
        for (int j = 0; j < i; ++j) {
            if (words.lines[static_cast<std::size_t>(i)] ==
                words.lines[static_cast<std::size_t>(j)]) {
                return words.lines[static_cast<std::size_t>(i)];
            }
        }
    }
    return -1;
}

GpioWayChoice refused(int status, std::string complaint) {
    return {status, std::move(complaint)};
}

}  // namespace

bool gpio_parse_line_words(const char* text, int most, GpioLineWords& words) {
    GpioLineWords parsed = words;
    parsed.count = 0;
    parsed.named = false;
    parsed.names = {};
    const char* at = text;
    for (;;) {
        // Tested before each item, so "1,2,3" with `most` 2 fails after its second comma.
        if (parsed.count == most || parsed.count == static_cast<int>(parsed.lines.size())) {
            return false;
        }
        const auto place = static_cast<std::size_t>(parsed.count);
        // The first character decides: "12V" is taken as the number 12 and then refused at the V,
        // so a name cannot start with a digit, while "-1" counts as a name.
        if (*at < '0' || *at > '9') {
            // A name: up to the next comma, not empty.
            const char* end = at;
            while (*end != '\0' && *end != ',') {
                ++end;
            }
            // Also catches an empty text and a trailing comma: after "5," the loop comes back here
            // at the terminator.
            if (end == at) {
                return false;
            }
            // Until the chip gives its offset, a place of its own that no number takes.
            parsed.lines[place] = -1 - parsed.count;
            parsed.names[place].assign(at, end);
            parsed.named = true;
            ++parsed.count;
            at = end;
        } else {
            long number = 0;
            while (*at >= '0' && *at <= '9') {
                number = number * 10 + (*at++ - '0');
                if (number > 0x7fffffff) {
                    return false;
                }
            }
            parsed.lines[place] = static_cast<int>(number);
            ++parsed.count;
        }
        if (*at == '\0') {
            break;
        }
        if (*at++ != ',') {
            return false;
        }
    }
    words = parsed;
    return true;
}

// Silent about names until they have offsets, so gpio_choose_way calls it again after the lookup.
std::string gpio_repeated_line_complaint(const GpioLineWords& words, const char* lines_option) {
    const int line = repeated_line(words);
    if (line < 0) {
        return {};
    }
    return lines_prefix(lines_option) + "line " + std::to_string(line) +
           " is given twice; each line of the module is a pin of its own";
}

// Refuses only an empty value; whether the chip exists shows when its node is opened.
const char* gpio_chip_option_complaint(const char* value) {
    return *value == '\0' ? "--chip takes a chip's name, such as gpiochip0, or its path" : nullptr;
}

// Contradictory options are refused before the chip is opened. `words` changes only in the
// character device's branch, and a name that fails there leaves the ones before it already
// replaced by offsets.
GpioWayChoice gpio_choose_way(const char* program, const GpioInterfaceOptions& options,
                              const char* lines_option, GpioLineWords& words) {
    const std::string& interface = options.interface;
    if (!interface.empty() && interface != "sysfs" && interface != "chardev") {
        return refused(kGpioExitUsage,
                       "--interface takes sysfs or chardev, not '" + interface + "'");
    }
    const char* chip = options.chip.empty() ? kDefaultChip : options.chip.c_str();
    const std::string node = gpio_chardev_node(chip);
    bool chardev = interface == "chardev";
    // Where there is neither, the sysfs way's set-up says so for each line.
    if (interface.empty() && !gpio_path_exists(kSysfsGpio) && gpio_path_exists(node.c_str())) {
        // An explicit "sysfs" never gets here, even where /sys/class/gpio is missing.
        chardev = true;
        std::fprintf(stderr,
                     "%s: there is no %s: the lines are reached through the GPIO character "
                     "device (--interface chardev)\n",
                     program, kSysfsGpio);
    }
    const std::string from = lines_prefix(lines_option);
    if (!chardev) {
        // Applies to the automatic choice too: --chip alone is a usage error where /sys/class/gpio
        // exists.
        if (!options.chip.empty()) {
            return refused(kGpioExitUsage,
                           "--chip goes with the character device (--interface chardev)");
        }
        if (words.named) {
            return refused(kGpioExitUsage,
                           from +
                               "line names need the character device (--interface chardev), "
                               "not '" +
                               first_name(words) + "'");
        }
        return {};
    }
    // The open runs either way, but its failure ends the choice only when names need looking up.
    // With numbers alone the status stays 0, and the set-up of each line then tells why the node
    // did not open.
    if (gpio_use_chardev(chip) != 0 && words.named) {
        return refused(kGpioExitFailure, from + "cannot look up the line name '" +
                                             first_name(words) + "': cannot open " + node + ": " +
                                             GpioErrorText(errno).text);
    }
    for (int i = 0; i < words.count; ++i) {
        const std::string& name = words.names[static_cast<std::size_t>(i)];
        if (name.empty()) {
            continue;
        }
        const int offset = gpio_chardev_find_line(name.c_str());
        if (offset < 0) {
            std::string complaint = from;
            complaint.append("the chip has no line named '").append(name).append("'");
            return refused(kGpioExitUsage, std::move(complaint));
        }
        words.lines[static_cast<std::size_t>(i)] = offset;
    }
    // Only now can a name and a number meet: "LED,17" is a repeat if LED is at offset 17.
    if (std::string repeated = gpio_repeated_line_complaint(words, lines_option);
        !repeated.empty()) {
        return refused(kGpioExitUsage, std::move(repeated));
    }
    return {};
}

std::vector<int> gpio_options_anywhere(int argc, char** argv, const char* short_options,
                                       const option* long_options) {
    // getopt_long may reorder the words, so it gets its own array of pointers; the extra element
    // is argv's closing null.
    std::vector<char*> copy(argv, argv + argc + 1);
    std::vector<int> given;
    // Keeps getopt_long from printing about words it refuses, which the program's own parse will
    // report; afterwards it is set to 1, its default.
    opterr = 0;
    int option = 0;
    // The scan starts from the global optind, so this belongs before the program's own parse. A
    // "--" ends it, and options after that are not found.
    while ((option = getopt_long(argc, copy.data(), short_options, long_options, nullptr)) != -1) {
        given.push_back(option);
    }
    opterr = 1;
    // With GNU getopt, 0 also resets the internal scan state, where 1 would set just the index.
    optind = 0;  // the next parse starts afresh
    return given;
}
