// SPDX-License-Identifier: MIT
// The sysfs GPIO layout: every path and shell command under /sys/class/gpio is made here.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>

// The folder of the sysfs GPIO interface.
inline constexpr const char* kSysfsGpio = "/sys/class/gpio";

// A path or command, put together by hand in a fixed buffer of the caller's frame: formatting
// it with snprintf takes a tenth of a poll on a tmpfs. A text too long for it is cut short.
struct SysfsText {
    // The longest with any int line number and value, the value-write command, takes 57 bytes.
    static constexpr std::size_t kCapacity = 63;

    SysfsText& add(std::string_view part) {
        const std::size_t count = std::min(part.size(), kCapacity - length);
        length += part.copy(text + length, count);
        text[length] = '\0';
        return *this;
    }
    SysfsText& add(int number) {
        char digits[16];
        const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        return add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    const char* c_str() const { return text; }

    char text[kCapacity + 1] = {};
    std::size_t length = 0;
};

// "/sys/class/gpio/export" or "/sys/class/gpio/unexport"; "/sys/class/gpio" for "".
inline SysfsText sysfs_gpio_path(std::string_view file) {
    SysfsText path;
    path.add(kSysfsGpio);
    if (!file.empty()) {
        path.add("/").add(file);
    }
    return path;
}

// The line's directory, "/sys/class/gpio/gpioN".
inline SysfsText sysfs_line_path(int gpio) {
    return sysfs_gpio_path("gpio").add(gpio);
}

// One of the line's attribute files: "/sys/class/gpio/gpioN/direction", edge or value.
inline SysfsText sysfs_line_path(int gpio, std::string_view attribute) {
    return sysfs_line_path(gpio).add("/").add(attribute);
}

// An attribute of a chip's directory: "/sys/class/gpio/gpiochip512/base".
inline SysfsText sysfs_chip_path(std::string_view chip, std::string_view attribute) {
    return sysfs_gpio_path(chip).add("/").add(attribute);
}

// The shell commands: "echo N > /sys/class/gpio/export" and unexport.
inline SysfsText sysfs_echo_command(int number, const SysfsText& path) {
    SysfsText command;
    command.add("echo ").add(number).add(" > ").add(path.c_str());
    return command;
}
inline SysfsText sysfs_export_command(int gpio) {
    return sysfs_echo_command(gpio, sysfs_gpio_path("export"));
}
inline SysfsText sysfs_unexport_command(int gpio) {
    return sysfs_echo_command(gpio, sysfs_gpio_path("unexport"));
}

// "echo VALUE > /sys/class/gpio/gpioN/value": the value first, unchanged, then the line.
inline SysfsText sysfs_value_command(int gpio, int value) {
    return sysfs_echo_command(value, sysfs_line_path(gpio, "value"));
}
