// SPDX-License-Identifier: MIT
// What the kernel shows of the GPIO lines: read-only looks, for the causes of failures and
// for --check.
#pragma once

#include <array>
#include <cstddef>
#include <span>

// True when the path exists.
bool gpio_path_exists(const char* path);

// Reads a small text file whole, without its trailing newline; false when it cannot be read.
bool gpio_read_text(const char* path, char* text, std::size_t size);

// 0 when the file opens with these flags (and is closed again at once), else the errno.
int gpio_open_error(const char* path, int flags);

struct GpioChip {
    int base;
    int ngpio;
    char label[48];
};

constexpr std::size_t kMaxGpioChips = 16;

// The chips /sys/class/gpio shows, by base.
std::span<GpioChip> gpio_read_chips(std::array<GpioChip, kMaxGpioChips>& chips);

// The chip that holds the line, or null.
const GpioChip* gpio_chip_of(std::span<const GpioChip> chips, int gpio);

// Kernels number a chip's lines from its base, and newer ones start the first base at 512
// where older ones started it at 0: line N of the old numbering is then the lowest base + N,
// where that is on a chip; else -1.
int gpio_renumbered_line(std::span<const GpioChip> chips, int gpio);

// For a line on no chip: the chips, "the chips are gpiochip512 (base 512, ngpio 58, label
// "pinctrl-bcm2711"), ..." (or a word for none), then where the line renumbered is, where it
// is on a chip: "; counted from gpiochip512's base, as kernels now number the lines, line 591
// is gpiochip570's offset 21", with a word that the guess rests on the old numbering having
// had no gaps where the line falls on a later chip.
void gpio_describe_line_off_chips(std::span<const GpioChip> chips, int gpio, char* text,
                                  std::size_t size);

// Why there is no /sys/class/gpio, and what /dev offers instead: "there is no
// /sys/class/gpio: this kernel has no sysfs GPIO interface (CONFIG_GPIO_SYSFS); its lines are
// reached only through /dev/gpiochip0 and 1 more, the GPIO character device ...".
void gpio_describe_missing_sysfs(char* text, std::size_t size);

// The consumer /sys/kernel/debug/gpio names for a requested line: 1 found (the name may be
// empty: a holder that gave none), 0 not listed (nobody holds it), -1 the file cannot be read
// (it needs root and a mounted debugfs).
int gpio_find_consumer(int gpio, char* consumer, std::size_t size);
