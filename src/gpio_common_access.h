// SPDX-License-Identifier: MIT
// The seam under the line API: one table of operations for each way of reaching the lines
// (sysfs, the character device), and the records the module keeps of every line it touches.
#pragma once

#include <cstring>
#include <string>

#include "gpio_common.h"

// What happened to one line since the program started.
struct GpioLineRecord {
    int gpio;
    bool setup_failed;
    // For a line on no chip: the same pin counted from the lowest chip base, where that
    // number is on a chip (591 for line 79 on a chip at base 512); else -1.
    int renumbered;
    long reads;
    long failed_reads;
    long writes;
    long failed_writes;
};

// What the module keeps of one line between calls.
struct GpioLineState {
    GpioLineRecord record;
    bool output;     // set up as an output: driven to 0 when a stop signal ends the run
    bool explained;  // a cause was printed for it; consequences are only counted
};

// One way of reaching the lines. The line API passes its stop point, keeps the counts and
// then calls one of these; each prints its own failure lines and explains a failure's cause
// (once a line) with gpio_explain.
struct GpioLineAccess {
    // Makes the line usable: exported if need be, then the direction and the edge written (any
    // other enumerator value leaves that setting alone). 0, or -1 when a setting failed.
    int (*set_up)(GpioLineState& line, DIRECTION direction, EDGE edge);
    // Reads the line: true with its level (0 or 1, or whatever number the way read), false
    // when it cannot be read.
    bool (*read)(GpioLineState& line, int& level);
    // Drives the line to the value, passed on unchanged; false when that failed.
    bool (*write)(GpioLineState& line, int value);
    // Writes the text, verbatim, as the line's value; false when that failed.
    bool (*write_text)(GpioLineState& line, const char* text);
    // Gives the line back (sysfs: unexports it); the status as gpio_release returns it.
    int (*release)(int gpio);
    // At a stop: drives an output line to 0 with plain system calls, since a shell the way
    // starts may be stopped too.
    void (*stop_output)(const GpioLineState& line);
    // --check: prints the findings about a line that is to serve in the direction, touching
    // nothing, and returns the number of problems.
    int (*check)(int gpio, const char* role, DIRECTION direction);
};

// The sysfs GPIO interface under /sys/class/gpio.
extern const GpioLineAccess gpio_sysfs_access;
// (The GPIO character device's table is its own file's: gpio_use_chardev chooses it.)
// The node of a chip given by its name under /dev ("gpiochip0") or by its path.
inline std::string gpio_chardev_node(const char* chip) {
    return std::strchr(chip, '/') != nullptr ? std::string(chip) : std::string("/dev/") + chip;
}

// The way the line API uses: sysfs unless another was chosen.
const GpioLineAccess& gpio_line_access();
void gpio_choose_line_access(const GpioLineAccess& access);

// The record of the line, made on its first use (lines past the sixteenth are served from a
// scratch record that is not kept).
GpioLineState& gpio_line_state(int gpio);
