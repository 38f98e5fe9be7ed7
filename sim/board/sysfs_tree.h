// SPDX-License-Identifier: MIT
// Path routing: which node of the board's tree a path inside its filesystem names.
// "/gpio/..." appears as "/sys/class/gpio/...", "/i2c-0" as "/dev/i2c-0".
#pragma once

#include <string>
#include <string_view>

#include "gpio_lines.h"

namespace simboard {

enum class Node {
    kRoot,
    kGpioDir,
    kExport,
    kUnexport,
    kChipDir,
    kChipAttr,
    kLineDir,
    kLineAttr,
    kI2c,
};

struct Located {
    Node node = Node::kRoot;
    int line = -1;          // the line of a gpioN entry, or the chip base of gpiochipN
    std::string attribute;  // file name inside gpioN or gpiochipN
};

// Whether the path names a node that exists now; where says which.
bool locate(std::string_view path, const GpioLines& gpio, bool i2c_present, Located& where);

// The real path of a path inside the board's filesystem.
std::string real_path(std::string_view board_path);

}  // namespace simboard
