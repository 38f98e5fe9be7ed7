// SPDX-License-Identifier: MIT
// The product's device table, as `gpio_demo --list --json` gives it, for tests that need to
// know which routine a device runs, on which lines, and at which level an input is active.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ListedLine {
    int number;
    std::string role;       // "signal", "indicator", "first", "switch", ...
    std::string direction;  // "in" or "out"
};

struct ListedDevice {
    std::string name;
    std::string routine;
    std::string kind;  // "input", "output", "rotary" or "i2c"
    int active = -1;   // an input module's active level, else -1
    std::vector<ListedLine> lines;

    // The number of the line with this role, or -1.
    int line(std::string_view role) const;
    std::vector<int> numbers() const;
};

// Every device, in the table's order, as the program lists them; the test's process ends
// with a message when the program gives no table.
const std::vector<ListedDevice>& listed_devices(const std::string& gpio_demo);

// The first device of the table that has this name, or that runs this routine; the process
// ends with a message when there is none.
const ListedDevice& listed_device(const std::string& gpio_demo, std::string_view name);
const ListedDevice& device_running(const std::string& gpio_demo, std::string_view routine);

}  // namespace test_support
