// SPDX-License-Identifier: MIT
#include "sysfs_attributes.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel_text.h"

namespace simboard {

namespace {

// Answers reads and writes of the GPIO sysfs files and builds the debugfs listing. The handlers
// share the Line in their LineContext and return 0 or a negative errno; the tables further down
// pair them with file names, for lookup by line_attribute and chip_attribute. Line::out_level
// holds the physical level, and active_low is applied only where the value file is read or
// written. Level changes go to GpioLines through level_seen, and to a wired model through driven.
int show_direction(LineContext& c, std::string& text) {
    text = c.line.output ? "out\n" : "in\n";
    return 0;
}

int store_direction(LineContext& c, std::string_view text) {
    if (sysfs_equal(text, "in")) {
        c.line.output = false;
        // The model is told that the line is no longer driven before it is peeked, so the level
        // recorded is the one it gives to an input. A negative peek is an error and is not
        // recorded.
        if (c.model != nullptr) {
            c.model->driven(c.number, c.now, false, 0);
            // A peek, not a read: only reads of the value file take a sequence's values.
            if (int level = c.model->peek(c.number, c.now); level >= 0) {
                c.gpio.level_seen(c.number, c.now, level);
            }
        }
        return 0;
    }
    if (sysfs_equal(text, "out") || sysfs_equal(text, "low") || sysfs_equal(text, "high")) {
        c.line.output = true;
        // Plain "out" starts low, like "low". The level is physical: "high" on an active-low line
        // sets out_level to 1, which the value file then shows as 0.
        c.line.out_level = sysfs_equal(text, "high") ? 1 : 0;
        c.gpio.level_seen(c.number, c.now, c.line.out_level);
        if (c.model != nullptr) {
            c.model->driven(c.number, c.now, true, c.line.out_level);
        }
        return 0;
    }
    return -EINVAL;
}

int show_edge(LineContext& c, std::string& text) {
    text = c.line.edge + "\n";
    return 0;
}

int store_edge(LineContext& c, std::string_view text) {
    static constexpr const char* kEdges[] = {"none", "rising", "falling", "both"};
    for (const char* edge : kEdges) {
        if (sysfs_equal(text, edge)) {
            // An output accepts only "none"; asking it for an edge fails with EIO and leaves the
            // old setting.
            if (c.line.output && std::strcmp(edge, "none") != 0) {
                return -EIO;
            }
            c.line.edge = edge;
            return 0;
        }
    }
    return -EINVAL;
}

int show_active_low(LineContext& c, std::string& text) {
    text = c.line.active_low ? "1\n" : "0\n";
    return 0;
}

int store_active_low(LineContext& c, std::string_view text) {
    long value = 0;
    if (int rc = parse_kernel_long(text, value); rc < 0) {
        return rc;
    }
    // Any nonzero number sets the flag. out_level stays as it is, so an output at 1 that read as 1
    // reads as 0 once the flag is set.
    c.line.active_low = value != 0;
    return 0;
}

// The physical level: driven while an output, else what the model shows to a read; a line
// with nothing wired to it floats to its pull. An open-drain output at 1 and an open-source
// one at 0 let go of the pin, which then reads as an input.
int show_value(LineContext& c, std::string& text) {
    int physical = c.line.pull;
    const bool released = (c.line.drive == Drive::kOpenDrain && c.line.out_level == 1) ||
                          (c.line.drive == Drive::kOpenSource && c.line.out_level == 0);
    if (c.line.output && !released) {
        physical = c.line.out_level;
    } else if (c.model != nullptr) {
        // This is a real read, which can take the next value of a model's sequence, so it must
        // happen once per read of the file.
        physical = c.model->read(c.number, c.now);
    }
    // A negative result is the model's errno; it goes back before c.level or the recorded level
    // changes.
    if (physical < 0) {
        return physical;
    }
    // The reader gets the logical value while level_seen gets the physical one: physical 1 on an
    // active-low line gives 1 ^ 1 = 0.
    c.level = physical ^ (c.line.active_low ? 1 : 0);
    c.gpio.level_seen(c.number, c.now, physical);
    text = c.level != 0 ? "1\n" : "0\n";
    return 0;
}

int store_value(LineContext& c, std::string_view text) {
    // An input refuses any text, a number or not, as gpiolib-sysfs did before 6.16.
    if (!c.line.output) {
        return -EPERM;
    }
    long value = 0;
    if (int rc = parse_kernel_long(text, value); rc < 0) {
        return rc;
    }
    // Any nonzero number counts as 1, then active_low turns it into a physical level: writing 5 to
    // an active-low line gives 1 ^ 1 = 0.
    c.line.out_level = (value != 0 ? 1 : 0) ^ (c.line.active_low ? 1 : 0);
    c.gpio.level_seen(c.number, c.now, c.line.out_level);
    if (c.model != nullptr) {
        c.model->driven(c.number, c.now, true, c.line.out_level);
    }
    return 0;
}

std::string show_base(const ChipDesc& chip) {
    return std::to_string(chip.base) + "\n";
}

std::string show_label(const ChipDesc& chip) {
    return chip.label + "\n";
}

std::string show_ngpio(const ChipDesc& chip) {
    return std::to_string(chip.ngpio) + "\n";
}

}  // namespace

// The initializers are positional, so their order must follow the members of LineAttribute, and
// the array bound must grow with a new entry.
const LineAttribute kLineAttributes[4] = {
    {"active_low", show_active_low, store_active_low},
    {"direction", show_direction, store_direction},
    {"value", show_value, store_value, /*notifies_edges=*/true},
    {"edge", show_edge, store_edge, /*notifies_edges=*/false, /*needs_edge=*/true},
};

// The match is exact. The pointer refers to the static table, so it stays valid and must not be
// freed; an unknown name gives nullptr.
const LineAttribute* line_attribute(std::string_view name) {
    for (const LineAttribute& attribute : kLineAttributes) {
        if (name == attribute.name) {
            return &attribute;
        }
    }
    return nullptr;
}

const ChipAttribute kChipAttributes[3] = {
    {"base", show_base},
    {"label", show_label},
    {"ngpio", show_ngpio},
};

const ChipAttribute* chip_attribute(std::string_view name) {
    for (const ChipAttribute& attribute : kChipAttributes) {
        if (name == attribute.name) {
            return &attribute;
        }
    }
    return nullptr;
}

// Serves both export and unexport. number is written only once the text has named a line on a
// chip, so it is set even when the call then fails with EBUSY or because the line was not
// exported.
int store_export(GpioLines& gpio, std::string_view text, bool do_export, int& number) {
    long value = 0;
    if (int rc = parse_kernel_long(text, value); rc < 0) {
        return rc;
    }
    // gpio_to_desc takes an unsigned int: the long is cut to its low 32 bits, so 4294967808
    // names line 512 as well.
    auto line_number = static_cast<uint32_t>(static_cast<unsigned long>(value));
    // The INT_MAX test comes first so that the cast cannot turn negative: -1 becomes 4294967295
    // and is refused.
    if (line_number > INT_MAX || !gpio.on_chip(static_cast<int>(line_number))) {
        return -EINVAL;
    }
    number = static_cast<int>(line_number);
    Line& l = gpio.line(number);
    if (do_export) {
        // A line a driver or a character-device request holds cannot be exported.
        if (l.used()) {
            return -EBUSY;
        }
        l.exported = true;
        // Only a successful export raises the generation, so two exports of the same line can be
        // told apart.
        ++l.generation;
        return 0;
    }
    if (!l.exported) {
        return -EINVAL;
    }
    // Edge and active_low go back to their defaults, while direction and out_level are kept for
    // the next export.
    l.exported = false;
    gpio.note_unexported(number);
    l.edge = "none";
    l.active_low = false;
    return 0;
}

int driver_core_readable(std::string_view attribute) {
    return attribute == "autosuspend_delay_ms" ? -EIO : 0;
}

// Checks the text and stores nothing. Any attribute not named here is handled as a uevent write.
int store_driver_core(std::string_view attribute, std::string_view text) {
    if (attribute == "control") {
        return sysfs_equal(text, "on") || sysfs_equal(text, "auto") ? 0 : -EINVAL;
    }
    if (attribute == "async") {
        return sysfs_equal(text, "enabled") || sysfs_equal(text, "disabled") ? 0 : -EINVAL;
    }
    if (attribute == "autosuspend_delay_ms") {
        return -EIO;
    }
    // kobject_synth_uevent: the action, then optionally a UUID and variables.
    std::string_view action = text.substr(0, text.find_first_of(" \n"));
    static constexpr std::string_view kActions[] = {"add",    "remove",  "change", "move",
                                                    "online", "offline", "bind",   "unbind"};
    // Only the first word is compared, so "add\n" and "change" followed by further words both
    // pass; what follows the action is not checked.
    for (std::string_view known : kActions) {
        if (action == known) {
            return 0;
        }
    }
    return -EINVAL;
}

// Lists, under each chip, the lines in its range that are exported or busy. Inputs are peeked, so
// reading the listing uses up no sequence values.
std::string debugfs_gpio_text(const GpioLines& gpio, int64_t now) {
    std::string text;
    int index = 0;
    for (const ChipDesc& chip : gpio.chips()) {
        char header[96];
        std::snprintf(header, sizeof header, "%sgpiochip%d: GPIOs %d-%d, parent: platform/simboard",
                      index == 0 ? "" : "\n", index, chip.base, chip.base + chip.ngpio - 1);
        text += header;
        // The label is appended outside the fixed buffer, so a long one is not cut.
        text += chip.label.empty() ? "" : ", " + chip.label;
        text += ":\n";
        ++index;
        for (const auto& [number, line] : gpio.lines()) {
            // The range is half open: base 512 with 4 lines covers 512 to 515, as the header
            // prints.
            if (number < chip.base || number >= chip.base + chip.ngpio ||
                (!line.exported && !line.busy)) {
                continue;
            }
            int level = line.out_level;
            if (!line.output) {
                LineDevice* model = gpio.model(number);
                level = model != nullptr ? model->peek(number, now) : 0;
            }
            const char* shown = level < 0 ? "?  " : level != 0 ? "hi" : "lo";
            char entry[128];
            // The precision in %-20.20s cuts a long consumer name to 20 characters, which keeps
            // the entry within its buffer and the columns aligned.
            std::snprintf(entry, sizeof entry, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s\n", number,
                          "", line.exported ? "sysfs" : line.consumer.c_str(),
                          line.output ? "out" : "in ", shown, line.active_low ? "ACTIVE LOW" : "");
            text += entry;
        }
    }
    return text;
}

}  // namespace simboard
