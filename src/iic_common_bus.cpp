// SPDX-License-Identifier: MIT
#include "iic_common_bus.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

int i2c_bus_number(const char* text) {
    if (*text == '\0') {
        return -1;
    }
    long value = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return -1;
        }
        value = value * 10 + (*digit - '0');
        // Testing after each digit keeps value at 10485759 or less, so a digit run of any length
        // cannot overflow. 1048576 gives -1, while 007 gives 7.
        if (value > kI2cBusLast) {
            return -1;
        }
    }
    return static_cast<int>(value);
}

void i2c_node_path(int bus, char* path) {
    // The highest bus, 1048575, takes 17 bytes with the terminator, which fits kI2cNodeSize.
    std::snprintf(path, kI2cNodeSize, "/dev/i2c-%d", bus);
}

bool i2c_nodes_present(char* text, int size) {
    constexpr std::size_t kMostShown = 16;
    std::array<int, kMostShown> buses{};
    std::size_t count = 0;
    DIR* dev = opendir("/dev");
    if (dev == nullptr) {
        return false;
    }
    constexpr std::string_view kPrefix = "i2c-";
    while (const dirent* entry = readdir(dev)) {
        const std::string_view name = entry->d_name;
        if (count < kMostShown && name.starts_with(kPrefix)) {
            const int bus = i2c_bus_number(entry->d_name + kPrefix.size());
            if (bus >= 0) {
                buses[count++] = bus;
            }
        }
    }
    closedir(dev);
    // readdir promises no order. Only the filled part is sorted, or the unused zeros would move to
    // the front.
    std::sort(buses.begin(), buses.begin() + static_cast<std::ptrdiff_t>(count));
    int used = 0;
    text[0] = '\0';
    // snprintf returns the length the full text needed, so a cut takes used to size or beyond, and
    // the loop ends before size - used can reach zero.
    for (std::size_t i = 0; i < count && used < size; ++i) {
        used += std::snprintf(text + used, static_cast<std::size_t>(size - used), "%s/dev/i2c-%d",
                              i == 0 ? "" : ", ", buses[i]);
    }
    return count > 0;
}
