// SPDX-License-Identifier: MIT
#include "sysfs_tree.h"

#include <span>

#include "sysfs_attributes.h"

namespace simboard {
namespace {

// Answers whether a path names a node by walking its names against the chips and lines as they
// stand, so nothing has to be kept in step when a line is exported. locate splits the path and
// starts a Walk, whose methods judge the next names and pass the rest down. A /class path that
// goes past a link is rewritten to its /devices target and sent through locate again, so device
// directories are resolved in one place. The methods share one Located and fill it before the
// verdict, so it counts only when locate returns true.
bool parse_number(std::string_view text, int& value) {
    // Nine digits at most keep the sum within int: 999999999 is below 2147483647, while ten digits
    // could overflow.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    // A leading zero is refused so that each number has one spelling: "0" and "17" pass, "017"
    // does not, or gpio017 would name the same line as gpio17. value is already written by then,
    // so callers use it only on true.
    return !(text.size() > 1 && text[0] == '0');
}

// A number after a prefix ("gpiochip" "64", "gpio." "0").
bool numbered(std::string_view name, std::string_view prefix, int& number) {
    // The prefix test must come first: it proves the name long enough for the second substr, which
    // throws on a start past the end. The rest must be digits, so "gpiochip64" fails the prefix
    // "gpio" on "chip64".
    return name.substr(0, prefix.size()) == prefix &&
           parse_number(name.substr(prefix.size()), number);
}

// A path's names, and the names left of it as a walk goes down.
using Parts = std::span<const std::string_view>;

// The parts are views into path, so its characters must outlive them. Extra slashes give no empty
// names: "//class/gpio/" becomes "class" and "gpio", and "/" becomes an empty list, the root.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t start = path.find_first_not_of('/');
        if (start == std::string_view::npos) {
            break;
        }
        path.remove_prefix(start);
        size_t end = path.find('/');
        parts.push_back(path.substr(0, end));
        path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    }
    return parts;
}

// The path a program knows a node below a class device by: the class path, then the names.
std::string class_path(std::string path, Parts below) {
    for (std::string_view name : below) {
        path.append("/").append(name);
    }
    return path;
}

// The index of the chip that holds a line (its gpiochipK device), or -1.
int chip_index_of_line(const GpioLines& gpio, int number) {
    const auto& chips = gpio.chips();
    for (size_t i = 0; i < chips.size(); ++i) {
        // The range is half-open: a chip with base 64 and 32 lines holds 64 to 95, but not 96.
        if (number >= chips[i].base && number < chips[i].base + chips[i].ngpio) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string chip_device(int index) {
    return std::string(kBoardDevice) + "/gpio." + std::to_string(index);
}

std::string line_device(const GpioLines& gpio, int number) {
    int index = chip_index_of_line(gpio, number);
    return chip_device(index) + "/gpiochip" + std::to_string(index) + "/gpio/gpio" +
           std::to_string(number);
}

std::string chip_class_device(int index, int base) {
    return chip_device(index) + "/gpio/gpiochip" + std::to_string(base);
}

// The adapter's device below the board's I2C controller, and its i2c-dev class device.
std::string i2c_adapter_device(int bus) {
    return std::string(kBoardDevice) + "/i2c.0/" + i2c_adapter_name(bus);
}
std::string i2c_dev_device(int bus) {
    return i2c_adapter_device(bus) + "/i2c-dev/" + i2c_adapter_name(bus);
}

// How a driver-core directory is made: its uevent's text, its subsystem and device links.
struct DeviceDir {
    std::string uevent;
    std::string subsystem;  // empty: none
    std::string device;     // empty: none
};

// The entries the driver core gives every device directory.
void device_entries(const DeviceDir& device, std::vector<std::string>& names) {
    names.emplace_back("uevent");
    names.emplace_back("power");
    // This must agree with locate_device_entry: an empty link is left out here and refused there,
    // so a listing shows no entry that a lookup then misses.
    if (!device.subsystem.empty()) {
        names.emplace_back("subsystem");
    }
    if (!device.device.empty()) {
        names.emplace_back("device");
    }
}

// The power/ attributes of a device the board runs no power management for.
struct PowerAttribute {
    const char* name;
    const char* text;
    bool writable;
};
constexpr PowerAttribute kPowerAttributes[] = {
    {"async", "disabled\n", true},
    {"autosuspend_delay_ms", "", true},  // reads and writes give EIO: no autosuspend
    {"control", "auto\n", true},
    {"runtime_active_kids", "0\n", false},
    {"runtime_active_time", "0\n", false},
    {"runtime_enabled", "disabled\n", false},
    {"runtime_status", "unsupported\n", false},
    {"runtime_suspended_time", "0\n", false},
    {"runtime_usage", "0\n", false},
};

// Whether `rest` names the device directory itself, one of its driver-core entries, or
// nothing of them (false, and the caller looks further).
bool locate_device_entry(const DeviceDir& device, Parts rest, Located& where, bool& found) {
    // found and the return value say different things: found true settles the path here, and the
    // return value then tells whether the node exists; found false sends Walk::device on to its
    // further step.
    found = false;
    if (rest.empty()) {
        return false;
    }
    if (rest[0] == "uevent" && rest.size() == 1) {
        where.node = Node::kText;
        where.attribute = "uevent";
        where.text = device.uevent;
        where.writable = true;
        found = true;
        return true;
    }
    if ((rest[0] == "subsystem" && !device.subsystem.empty()) ||
        (rest[0] == "device" && !device.device.empty())) {
        if (rest.size() == 1) {
            where.node = Node::kLink;
            where.text = rest[0] == "subsystem" ? device.subsystem : device.device;
            found = true;
            return true;
        }
        // found stays false, so the caller's further step is tried next; those steps refuse such a
        // path as well, and it ends as not existing.
        return false;  // the board does not follow these links further
    }
    if (rest[0] == "power") {
        if (rest.size() == 1) {
            where.node = Node::kDir;
            for (const PowerAttribute& attribute : kPowerAttributes) {
                where.entries.emplace_back(attribute.name);
            }
            found = true;
            return true;
        }
        for (const PowerAttribute& attribute : kPowerAttributes) {
            if (rest.size() == 2 && rest[1] == attribute.name) {
                where.node = Node::kText;
                where.attribute = attribute.name;
                where.text = attribute.text;
                where.writable = attribute.writable;
                found = true;
                return true;
            }
        }
        found = true;
        return false;
    }
    return false;
}

// A device directory's own names when they are fixed ones.
template <typename... Names>
auto names_of(Names... names) {
    // Captured by value: the closure holds its own copy of a std::string name, so it does not
    // depend on the argument staying alive.
    return [names...] { return std::vector<std::string>{names...}; };
}

struct Walk {
    const GpioLines& gpio;
    int i2c_bus;  // -1: no adapter
    Located& where;

    bool directory(std::vector<std::string> names) {
        where.node = Node::kDir;
        where.entries = std::move(names);
        return true;
    }

    // A device directory: itself (with its own names, which `own` gives, before the driver
    // core's), a driver-core entry, or a name the caller resolves further (`further`). The
    // names are made only for the directory itself: a path through it needs none of them.
    template <typename Own, typename Further>
    bool device(const DeviceDir& dir, Own own, Parts rest, Further further) {
        if (rest.empty()) {
            std::vector<std::string> names = own();
            device_entries(dir, names);
            return directory(std::move(names));
        }
        bool found = false;
        bool located = locate_device_entry(dir, rest, where, found);
        // further runs only when rest holds at least one name, since the empty case returned
        // above; the lambdas given to it rely on that when they read rest[0].
        return found ? located : further();
    }

    bool line_directory(int number, Parts rest) {
        const Line* line = gpio.find(number);
        // An unexported line has no directory even when gpio has an entry for it, so both checks
        // are needed.
        if (line == nullptr || !line->exported) {
            return false;
        }
        int index = chip_index_of_line(gpio, number);
        // The links are relative to this directory, so the count of "../" follows its depth: from
        // devices/platform/simboard/gpio.1/gpiochip1/gpio/gpio70 seven steps up reach /sys, and
        // three reach gpio.1, which holds gpiochip1. If the directory moves, the counts must
        // change with it.
        DeviceDir dir{"", "../../../../../../../class/gpio",
                      "../../../gpiochip" + std::to_string(index)};
        auto own = [line] {
            std::vector<std::string> names;
            for (const LineAttribute& attribute : kLineAttributes) {
                if (!attribute.needs_edge || line->has_edge) {
                    names.emplace_back(attribute.name);
                }
            }
            return names;
        };
        where.line = number;
        where.of_line = true;
        // line and of_line are set before this call so that uevent, power/ and the links carry
        // them too, not just the line's own attributes.
        return device(dir, own, rest, [&] {
            const LineAttribute* attribute = rest.size() == 1 ? line_attribute(rest[0]) : nullptr;
            // The same edge condition as in own: an attribute left out of the listing must not be
            // found by name either.
            if (attribute == nullptr || (attribute->needs_edge && !line->has_edge)) {
                return false;
            }
            where.node = Node::kLineAttr;
            where.attribute = std::string(rest[0]);
            where.line_attribute = attribute;
            return true;
        });
    }

    bool chip_class_directory(int index, Parts rest) {
        const ChipDesc& chip = gpio.chips()[static_cast<size_t>(index)];
        DeviceDir dir{"", "../../../../../../class/gpio", "../../../gpio." + std::to_string(index)};
        auto own = [] {
            std::vector<std::string> names;
            for (const ChipAttribute& attribute : kChipAttributes) {
                names.emplace_back(attribute.name);
            }
            return names;
        };
        where.line = chip.base;
        return device(dir, own, rest, [&] {
            const ChipAttribute* attribute = rest.size() == 1 ? chip_attribute(rest[0]) : nullptr;
            if (attribute == nullptr) {
                return false;
            }
            where.node = Node::kChipAttr;
            where.attribute = std::string(rest[0]);
            where.chip_attribute = attribute;
            return true;
        });
    }

    // i2c-dev's class device: char major 89, the bus number its minor.
    bool i2c_dev_directory(Parts rest) {
        const std::string minor = std::to_string(i2c_bus);
        const std::string name = i2c_adapter_name(i2c_bus);
        // On bus 1 the uevent gives MINOR=1 and DEVNAME=i2c-1, and dev reads "89:1"; both take the
        // number from minor, so they agree.
        DeviceDir dir{"MAJOR=89\nMINOR=" + minor + "\nDEVNAME=" + name + "\n",
                      "../../../../../../../class/i2c-dev", "../../../" + name};
        return device(dir, names_of("dev", "name"), rest, [&] {
            if (rest.size() != 1 || (rest[0] != "dev" && rest[0] != "name")) {
                return false;
            }
            where.node = Node::kText;
            where.text =
                rest[0] == "dev" ? "89:" + minor + "\n" : std::string(kI2cAdapterName) + "\n";
            return true;
        });
    }

    // Below /devices/platform/simboard.
    bool board_device(Parts rest) {
        auto own = [this] {
            std::vector<std::string> names;
            for (size_t i = 0; i < gpio.chips().size(); ++i) {
                names.push_back("gpio." + std::to_string(i));
            }
            if (i2c_bus >= 0) {
                names.emplace_back("i2c.0");
            }
            return names;
        };
        DeviceDir platform{"MODALIAS=platform:simboard\n", "../../../bus/platform", ""};
        return device(platform, own, rest, [&] {
            Parts below = rest.subspan(1);
            int index = 0;
            // index cannot be negative, as parse_number takes no sign, so one comparison bounds
            // it: with two chips, gpio.1 passes and gpio.2 does not. The methods below index the
            // chip list without a test of their own.
            if (numbered(rest[0], "gpio.", index) &&
                static_cast<size_t>(index) < gpio.chips().size()) {
                return chip_device(index, below);
            }
            if (rest[0] == "i2c.0" && i2c_bus >= 0) {
                return i2c_device(below);
            }
            return false;
        });
    }

    bool chip_device(int index, Parts rest) {
        DeviceDir platform{"MODALIAS=platform:simboard-gpio\n", "../../../../bus/platform", ""};
        // Two names that look alike: gdev carries the chip's index (gpiochip1), while the name
        // below gpio/ carries its base (gpiochip64). For a first chip with base 0 both read
        // gpiochip0, and only the gpio/ level keeps them apart.
        std::string gdev = "gpiochip" + std::to_string(index);
        auto own = [&gdev] { return std::vector<std::string>{"gpio", gdev}; };
        return device(platform, own, rest, [&] {
            Parts below = rest.subspan(1);
            const ChipDesc& chip = gpio.chips()[static_cast<size_t>(index)];
            if (rest[0] == "gpio") {
                std::string name = "gpiochip" + std::to_string(chip.base);
                if (below.empty()) {
                    return directory({name});
                }
                if (below[0] != name) {
                    return false;
                }
                // path is set on the way down, and locate keeps it, so a file reached through
                // /devices is still shown under its class name, such as
                // "/sys/class/gpio/gpiochip64/uevent".
                Parts inside = below.subspan(1);
                where.path = class_path("/sys/class/gpio/" + name, inside);
                return chip_class_directory(index, inside);
            }
            if (rest[0] == gdev) {
                return gpio_device(chip, below);
            }
            return false;
        });
    }

    // The chip's gpio_device (gpiochipK), whose gpio/ holds the exported lines.
    bool gpio_device(const ChipDesc& chip, Parts rest) {
        return device(DeviceDir{}, names_of("gpio"), rest, [&] {
            if (rest[0] != "gpio") {
                return false;
            }
            if (rest.size() == 1) {
                std::vector<std::string> names;
                for (const auto& [number, line] : gpio.lines()) {
                    // Lines of other chips are left out here, and the lookup below applies the
                    // same range, so gpio70 is found under its own chip's directory and not under
                    // another's.
                    if (line.exported && number >= chip.base && number < chip.base + chip.ngpio) {
                        names.push_back("gpio" + std::to_string(number));
                    }
                }
                return directory(std::move(names));
            }
            int number = 0;
            if (!numbered(rest[1], "gpio", number) || number < chip.base ||
                number >= chip.base + chip.ngpio) {
                return false;
            }
            Parts inside = rest.subspan(2);
            where.path = class_path("/sys/class/gpio/gpio" + std::to_string(number), inside);
            return line_directory(number, inside);
        });
    }

    bool i2c_device(Parts rest) {
        DeviceDir platform{"MODALIAS=platform:simboard-i2c\n", "../../../../bus/platform", ""};
        const std::string name = i2c_adapter_name(i2c_bus);
        return device(platform, names_of(name), rest, [&] {
            if (rest[0] != name) {
                return false;
            }
            Parts below = rest.subspan(1);
            // The adapter, on the i2c bus, which the board does not serve: no subsystem.
            return device(DeviceDir{"DEVTYPE=i2c_adapter\n", "", ""}, names_of("i2c-dev", "name"),
                          below, [&] {
                              if (below[0] == "name" && below.size() == 1) {
                                  where.node = Node::kText;
                                  where.text = std::string(kI2cAdapterName) + "\n";
                                  return true;
                              }
                              if (below[0] != "i2c-dev") {
                                  return false;
                              }
                              if (below.size() == 1) {
                                  return directory({name});
                              }
                              if (below[1] != name) {
                                  return false;
                              }
                              Parts inside = below.subspan(2);
                              where.path = class_path("/sys/class/i2c-dev/" + name, inside);
                              return i2c_dev_directory(inside);
                          });
        });
    }

    bool class_gpio(Parts rest) {
        if (rest.empty()) {
            std::vector<std::string> names = {"export", "unexport"};
            for (const ChipDesc& chip : gpio.chips()) {
                names.push_back("gpiochip" + std::to_string(chip.base));
            }
            for (const auto& [number, line] : gpio.lines()) {
                if (line.exported) {
                    names.push_back("gpio" + std::to_string(number));
                }
            }
            return directory(std::move(names));
        }
        Parts below = rest.subspan(1);
        if ((rest[0] == "export" || rest[0] == "unexport") && below.empty()) {
            where.node = rest[0] == "export" ? Node::kExport : Node::kUnexport;
            return true;
        }
        int number = 0;
        if (numbered(rest[0], "gpiochip", number)) {
            const auto& chips = gpio.chips();
            for (size_t i = 0; i < chips.size(); ++i) {
                // The class name carries the base, so the chip must start at exactly that number:
                // with chips at 0 and 64, gpiochip64 resolves and gpiochip65 does not. The index
                // found here is what the device path needs.
                if (chips[i].base == number) {
                    return link_or_follow(chip_class_device(static_cast<int>(i), number), below);
                }
            }
            return false;
        }
        if (numbered(rest[0], "gpio", number)) {
            const Line* line = gpio.find(number);
            if (line == nullptr || !line->exported) {
                return false;
            }
            where.line = number;
            where.of_line = true;
            // line and of_line describe the link itself. When below has names, locate clears where
            // and line_directory sets both again.
            return link_or_follow(line_device(gpio, number), below);
        }
        return false;
    }

    // A class directory's link: the link itself, or, with more names after it, the node
    // they name below its target (as the kernel follows the link).
    bool link_or_follow(const std::string& target, Parts below) {
        // The link stands two levels below /sys, so "../.." reaches it, and target, which begins
        // with a slash, completes the text:
        // "../../devices/platform/simboard/gpio.1/gpiochip1/gpio/gpio70".
        if (below.empty()) {
            where.node = Node::kLink;
            where.text = "../.." + target;
            return true;
        }
        std::string followed = target;
        for (std::string_view name : below) {
            followed.append("/").append(name);
        }
        // The recursion goes one level deep: targets begin with /devices, and that branch of walk
        // follows no links. The views made by the nested split point into followed, which lives
        // until the call returns.
        return locate(followed, gpio, i2c_bus, where);
    }

    bool walk(Parts parts) {
        if (parts.empty()) {
            std::vector<std::string> names = {"class", "devices", "kernel"};
            if (i2c_bus >= 0) {
                names.push_back(i2c_adapter_name(i2c_bus));
            }
            return directory(std::move(names));
        }
        Parts rest = parts.subspan(1);
        // path is set here because the node lies under /dev; locate would otherwise put /sys
        // before it. Names after the node are refused, since it is no directory.
        if (i2c_bus >= 0 && parts[0] == i2c_adapter_name(i2c_bus)) {
            where.node = Node::kI2c;
            where.path = i2c_node_path(i2c_bus);
            return rest.empty();
        }
        if (parts[0] == "class") {
            if (rest.empty()) {
                // i2c-dev is listed under the same condition that the lookup below applies, so a
                // board without an adapter neither shows nor resolves it.
                return i2c_bus >= 0 ? directory({"gpio", "i2c-dev"}) : directory({"gpio"});
            }
            Parts below = rest.subspan(1);
            if (rest[0] == "gpio") {
                return class_gpio(below);
            }
            if (rest[0] == "i2c-dev" && i2c_bus >= 0) {
                const std::string name = i2c_adapter_name(i2c_bus);
                if (below.empty()) {
                    return directory({name});
                }
                if (below[0] != name) {
                    return false;
                }
                return link_or_follow(i2c_dev_device(i2c_bus), below.subspan(1));
            }
            return false;
        }
        if (parts[0] == "kernel") {
            if (rest.empty()) {
                return directory({"debug"});
            }
            if (rest[0] != "debug") {
                return false;
            }
            if (rest.size() == 1) {
                return directory({"gpio"});
            }
            where.node = Node::kDebugGpio;
            return rest.size() == 2 && rest[1] == "gpio";
        }
        if (parts[0] == "devices") {
            if (rest.empty()) {
                return directory({"platform"});
            }
            if (rest[0] != "platform") {
                return false;
            }
            if (rest.size() == 1) {
                return directory({"simboard"});
            }
            if (rest[1] != "simboard") {
                return false;
            }
            return board_device(rest.subspan(2));
        }
        return false;
    }
};

}  // namespace

bool locate(std::string_view path, const GpioLines& gpio, int i2c_bus, Located& where) {
    where = Located{};
    std::vector<std::string_view> parts = split(path);
    Walk walk{gpio, i2c_bus, where};
    if (!walk.walk(parts)) {
        return false;
    }
    // An empty path means the program's name is the board path under /sys:
    // "/devices/platform/simboard/gpio.1" becomes "/sys/devices/platform/simboard/gpio.1", and the
    // root becomes "/sys". After a followed link the nested locate has already set it.
    if (where.path.empty()) {
        where.path = class_path("/sys", parts);
    }
    return true;
}

// Both paths come from the number and the chips' ranges, not from the line's exported flag, so
// they can still be made once the line is unexported. They are paths inside the board's
// filesystem, without /sys.
std::vector<std::string> line_entries(int number, const GpioLines& gpio) {
    return {std::string(kClassGpio) + "/gpio" + std::to_string(number), line_device(gpio, number)};
}

std::string i2c_adapter_name(int bus) {
    return "i2c-" + std::to_string(bus);
}

std::string i2c_node_path(int bus) {
    return "/dev/" + i2c_adapter_name(bus);
}

}  // namespace simboard
