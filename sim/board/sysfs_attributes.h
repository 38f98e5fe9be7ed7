// SPDX-License-Identifier: MIT
// The sysfs GPIO attributes, as gpiolib-sysfs.c has them: one show and one store for each
// attribute, picked from a table, with the kernel's text rules (kernel_text.h) beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gpio_lines.h"
#include "kernel_text.h"

namespace simboard {

// What a line attribute's show and store work on.
struct LineContext {
    Line& line;
    int number;
    LineDevice* model;  // nullptr when nothing is wired to the line
    GpioLines& gpio;    // told of each level the line shows
    int64_t now;
    int level = -1;  // the level a show of value served
};

struct LineAttribute {
    const char* name;
    // The file's text; 0 or -errno.
    int (*show)(LineContext& context, std::string& text);
    // Takes the written text; 0 or -errno.
    int (*store)(LineContext& context, std::string_view text);
    // The value file: an edge that `edge` asks for marks it for its pollers
    // (sysfs_notify_dirent), as on no other attribute.
    bool notifies_edges = false;
    // Made only on lines that can signal edges.
    bool needs_edge = false;
};

// The attributes of a gpioN directory, in the order a listing gives them.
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
int driver_core_readable(std::string_view attribute);

// The text of /sys/kernel/debug/gpio at board time now, as gpiolib's debugfs shows it: each
// chip, then each requested line (exported, consumer "sysfs", or busy) with its consumer,
// direction and physical level ("?" where a model cannot tell it without a read).
std::string debugfs_gpio_text(const GpioLines& gpio, int64_t now);

// A write of text to export (do_export) or unexport; number is the line it named, or -1.
int store_export(GpioLines& gpio, std::string_view text, bool do_export, int& number);

}  // namespace simboard
