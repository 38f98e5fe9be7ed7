// SPDX-License-Identifier: MIT
// The sysfs GPIO attributes, as gpiolib-sysfs.c has them: one show and one store for each
// attribute of a line, picked from a table, and the kernel's text rules beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gpio_lines.h"
#include "waveforms.h"

namespace simboard {

// The kernel's kstrtol with base 0: "0x" hex, leading "0" octal, optional sign, one
// trailing newline allowed, nothing else. 0, -EINVAL or -ERANGE.
int parse_kernel_long(std::string_view text, long& value);

// sysfs_streq: equal, ignoring one trailing newline on the written text.
bool sysfs_equal(std::string_view written, std::string_view word);

// What a line attribute's show and store work on.
struct LineContext {
    Line& line;
    int number;
    LineDevice* model;  // nullptr when nothing is wired to the line
    WaveformRecorder& waveforms;
    int64_t now;
    int level = -1;  // the level a show of value served
};

struct LineAttribute {
    const char* name;
    // The file's text; 0 or -errno.
    int (*show)(LineContext& context, std::string& text);
    // Takes the written text; 0 or -errno.
    int (*store)(LineContext& context, std::string_view text);
};

// The attributes of a gpioN directory, in the order a listing gives them. "edge" exists
// only on lines that can signal edges.
extern const LineAttribute kLineAttributes[4];
const LineAttribute* line_attribute(std::string_view name);

struct ChipAttribute {
    const char* name;
    std::string (*show)(const ChipDesc& chip);
};

// The attributes of a gpiochipN directory.
extern const ChipAttribute kChipAttributes[3];
const ChipAttribute* chip_attribute(std::string_view name);

// A write to a driver-core attribute: uevent takes an action ("add", "change", ...; with
// arguments after it) as a request to announce the device again, power/control "on" or
// "auto". 0 or -EINVAL.
int store_driver_core(std::string_view attribute, std::string_view text);
// 0 where a driver-core attribute's text can be read, else -errno (power/autosuspend_delay_ms
// of a device without autosuspend: EIO).
int show_driver_core(std::string_view attribute);

// The text of /sys/kernel/debug/gpio at board time now, as gpiolib's debugfs shows it: each
// chip, then each requested line (exported, consumer "sysfs", or busy) with its consumer,
// direction and physical level ("?" where a model cannot tell it without a read).
std::string debugfs_gpio_text(const GpioLines& gpio, int64_t now);

// A write of text to export (do_export) or unexport; number is the line it named, or -1.
int store_export(GpioLines& gpio, std::string_view text, bool do_export, int& number);

}  // namespace simboard
