// SPDX-License-Identifier: MIT
// Path routing: which node of the board's tree a path inside its filesystem names. The tree
// has the kernel's layout: "/class/..." appears as /sys/class/... (gpio and i2c-dev, whose
// entries are symbolic links), "/devices/platform/simboard/..." as the devices those links
// point to, with the driver core's uevent, power/, subsystem and device, "/i2c-N" as
// /dev/i2c-N (the adapter's bus N, 0 unless the scenario says) and "/kernel/debug/gpio" as
// debugfs's /sys/kernel/debug/gpio.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gpio_lines.h"

namespace simboard {

struct ChipAttribute;
struct LineAttribute;

// The kinds of node, each with one table of file operations (node_ops.h).
enum class Node {
    kDir,   // a directory; its names in `entries`
    kLink,  // a symbolic link; its target in `text`
    kText,  // a driver-core attribute (uevent, name, dev, power/...); its text in `text`
    kExport,
    kUnexport,
    kChipAttr,
    kLineAttr,
    kI2c,
    kDebugGpio,  // /sys/kernel/debug/gpio, made from the lines' state at each read
};

struct Located {
    Node node = Node::kDir;
    int line = -1;          // the line of gpioN's attributes, or the chip base of gpiochipN's
    std::string attribute;  // the attribute's file name
    const LineAttribute* line_attribute = nullptr;  // a kLineAttr's show and store
    const ChipAttribute* chip_attribute = nullptr;  // a kChipAttr's show
    std::string text;       // a link's target, or a driver-core attribute's text
    bool writable = false;  // a driver-core attribute that takes writes (uevent, power/control)
    bool of_line = false;   // a node of an exported line's directory, made at its export
    std::vector<std::string> entries;
    std::string path;  // the path the program names the node by, as the event log shows it
};

// Whether the path names a node that exists now; where says which. A path may also go on
// through one of the tree's links, as the kernel would follow it. i2c_bus is the adapter's
// number, or -1 where the board has none.
bool locate(std::string_view path, const GpioLines& gpio, int i2c_bus, Located& where);

// The adapter's name, "i2c-N", and its node as a program names it, "/dev/i2c-N"; inside the
// board's filesystem the node is "/i2c-N".
std::string i2c_adapter_name(int bus);
std::string i2c_node_path(int bus);

// The board paths of the entries an exported line has (its link in the class directory and
// its device directory), which the kernel drops when the line is unexported.
std::vector<std::string> line_entries(int number, const GpioLines& gpio);

// The directories under /sys that the board covers, as paths inside its filesystem.
inline constexpr const char* kClassGpio = "/class/gpio";
inline constexpr const char* kClassI2cDev = "/class/i2c-dev";
inline constexpr const char* kBoardDevice = "/devices/platform/simboard";
inline constexpr const char* kDebugGpio = "/kernel/debug/gpio";

// The name the I2C adapter reports (i2cdetect -l lists it).
inline constexpr const char* kI2cAdapterName = "simboard I2C adapter";

}  // namespace simboard
