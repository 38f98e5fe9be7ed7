// SPDX-License-Identifier: MIT
// What the kernel shows of the GPIO lines: read-only looks, for the causes of failures and
// for --check.
#include "gpio_common_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gpio_common_sysfs_paths.h"

// Looks up GPIO facts in sysfs, /dev and debugfs and puts them into words for failure messages.
// Chips are read into the caller's array and returned as a span sorted by base; the lookup, the
// renumbering guess and the descriptions all work on that span and take its first element as the
// lowest base. Texts go into caller buffers of at least one byte and are cut when too long.
// Nothing is kept between calls, so each one sees the state of that moment.
bool gpio_path_exists(const char* path) {
    return access(path, F_OK) == 0;
}

// Makes one read of at most size - 1 bytes, leaving room for the terminator, so size must be at
// least 1 and a longer file is cut. "512" with its newline becomes "512"; an empty file gives an
// empty text and true.
bool gpio_read_text(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t count = read(fd, text, size - 1);
    close(fd);
    if (count < 0) {
        return false;
    }
    text[count] = '\0';
    if (count > 0 && text[count - 1] == '\n') {
        text[count - 1] = '\0';
    }
    return true;
}

// The open itself is the test, so the access mode in the flags decides which right is checked.
int gpio_open_error(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

// The result points into the caller's array and is empty when the directory cannot be opened.
// Chips beyond the array's 16 places are skipped.
std::span<GpioChip> gpio_read_chips(std::array<GpioChip, kMaxGpioChips>& chips) {
    std::size_t count = 0;
    if (DIR* dir = opendir(kSysfsGpio)) {
        while (const dirent* entry = readdir(dir)) {
            int base = 0;
            // Entries such as "export" or "gpio17" do not match, while "gpiochip512" yields 512,
            // which stands in if the base file cannot be read. Testing count first keeps the index
            // below in bounds.
            if (count == chips.size() || std::sscanf(entry->d_name, "gpiochip%d", &base) != 1) {
                continue;
            }
            char text[SysfsText::kCapacity + 1];
            GpioChip& chip = chips[count];
            chip.base = base;
            if (gpio_read_text(sysfs_chip_path(entry->d_name, "base").c_str(), text, sizeof text)) {
                chip.base = std::atoi(text);
            }
            // An unreadable size becomes 0, so no line is found on that chip.
            chip.ngpio =
                gpio_read_text(sysfs_chip_path(entry->d_name, "ngpio").c_str(), text, sizeof text)
                    ? std::atoi(text)
                    : 0;
            if (!gpio_read_text(sysfs_chip_path(entry->d_name, "label").c_str(), chip.label,
                                sizeof chip.label)) {
                chip.label[0] = '\0';
            }
            ++count;
        }
        closedir(dir);
    }
    // readdir promises no order. Only the filled part is sorted, or unused zero entries would move
    // to the front.
    std::sort(chips.begin(), chips.begin() + count,
              [](const GpioChip& a, const GpioChip& b) { return a.base < b.base; });
    return {chips.data(), count};
}

const GpioChip* gpio_chip_of(std::span<const GpioChip> chips, int gpio) {
    for (const GpioChip& chip : chips) {
        // The end is exclusive: base 512 with 58 lines covers 512 to 569.
        if (gpio >= chip.base && gpio < chip.base + chip.ngpio) {
            return &chip;
        }
    }
    return nullptr;
}

int gpio_renumbered_line(std::span<const GpioChip> chips, int gpio) {
    // A lowest base of 0 leaves nothing to shift.
    if (chips.empty() || chips.front().base <= 0 || gpio < 0) {
        return -1;
    }
    const int line = chips.front().base + gpio;
    return gpio_chip_of(chips, line) != nullptr ? line : -1;
}

namespace {

// Where the renumbered line is, or "" where there is no guess.
void describe_renumbering(std::span<const GpioChip> chips, int gpio, char* text, std::size_t size) {
    text[0] = '\0';
    const int line = gpio_renumbered_line(chips, gpio);
    const GpioChip* chip = line >= 0 ? gpio_chip_of(chips, line) : nullptr;
    if (chip == nullptr) {
        return;
    }
    std::snprintf(text, size,
                  "counted from gpiochip%d's base, as kernels now number the lines, line %d is "
                  "gpiochip%d's offset %d%s",
                  chips.front().base, line, chip->base, line - chip->base,
                  chip == &chips.front()
                      ? ""
                      : " (a guess that holds only if the old numbering had no gaps between the "
                        "chips)");
}

void describe_chips(std::span<const GpioChip> chips, char* text, std::size_t size) {
    text[0] = '\0';
    if (chips.empty()) {
        std::snprintf(text, size, "the kernel shows no GPIO chip at all");
        return;
    }
    std::size_t used = 0;
    for (const GpioChip& chip : chips) {
        const int n = std::snprintf(
            text + used, size - used, "%sgpiochip%d (base %d, ngpio %d, label \"%s\")",
            used == 0 ? "the chips are " : ", ", chip.base, chip.base, chip.ngpio, chip.label);
        // A cut entry ends the list, with used still below size, so size - used never wraps.
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
}

// What /dev offers instead of sysfs: "/dev/gpiochip0 and 1 more", or "" for none.
void describe_character_devices(char* text, std::size_t size) {
    text[0] = '\0';
    int count = 0;
    if (DIR* dir = opendir("/dev")) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "gpiochip", 8) == 0) {
                if (count == 0) {
                    // Names the first device readdir returns, not necessarily the lowest; three
                    // devices end as that name "and 2 more".
                    std::snprintf(text, size, "/dev/%.40s", entry->d_name);
                }
                ++count;
            }
        }
        closedir(dir);
    }
    if (count > 1) {
        const std::size_t used = std::strlen(text);
        std::snprintf(text + used, size - used, " and %d more", count - 1);
    }
}

}  // namespace

// The guess is appended after the chip list, so a list that fills the buffer leaves no room for
// it.
void gpio_describe_line_off_chips(std::span<const GpioChip> chips, int gpio, char* text,
                                  std::size_t size) {
    describe_chips(chips, text, size);
    char renumbering[192];
    describe_renumbering(chips, gpio, renumbering, sizeof renumbering);
    if (renumbering[0] != '\0') {
        const std::size_t used = std::strlen(text);
        std::snprintf(text + used, size - used, "; %s", renumbering);
    }
}

void gpio_describe_missing_sysfs(char* text, std::size_t size) {
    char devices[64];
    describe_character_devices(devices, sizeof devices);
    if (devices[0] != '\0') {
        std::snprintf(text, size,
                      "there is no %s: this kernel has no sysfs GPIO interface "
                      "(CONFIG_GPIO_SYSFS); its lines are reached only through %s, the GPIO "
                      "character device (libgpiod's gpioinfo lists them)",
                      kSysfsGpio, devices);
    } else {
        std::snprintf(text, size,
                      "there is no %s: this kernel has no sysfs GPIO interface "
                      "(CONFIG_GPIO_SYSFS), and no /dev/gpiochip* either: no GPIO driver is "
                      "loaded",
                      kSysfsGpio);
    }
}

// The consumer buffer is written only when the result is 1.
int gpio_find_consumer(int gpio, char* consumer, std::size_t size) {
    FILE* file = std::fopen("/sys/kernel/debug/gpio", "re");
    if (file == nullptr) {
        return -1;
    }
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "gpio-%d ", gpio);
    char line[256];
    int found = 0;
    while (found == 0 && std::fgets(line, sizeof line, file) != nullptr) {
        // " gpio-529 (                    |led0                ) out hi"
        const char* at = std::strstr(line, wanted);
        const char* bar = at != nullptr ? std::strchr(at, '|') : nullptr;
        const char* close = bar != nullptr ? std::strchr(bar, ')') : nullptr;
        // Without a bar and a closing bracket after the number there is no name to take, and the
        // search goes on.
        if (close == nullptr) {
            continue;
        }
        std::string_view name(bar + 1, static_cast<std::size_t>(close - bar - 1));
        // The name is padded to a column, so "led0" followed by blanks is trimmed to "led0".
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        // The view has no terminator of its own, hence the explicit length.
        std::snprintf(consumer, size, "%.*s", static_cast<int>(name.size()), name.data());
        found = 1;
    }
    std::fclose(file);
    return found;
}
