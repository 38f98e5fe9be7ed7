// SPDX-License-Identifier: MIT
// --check: what the kernel shows of a line that a test is to use, told without touching it.
#pragma once

#include "gpio_common.h"

// The findings of a check, one line each on standard output: "ok: line 79 (signal): ...",
// led by "ok", "note" or "problem"; counts the problems.
struct GpioFindings {
    int gpio;
    const char* role;
    int problems = 0;

    __attribute__((format(printf, 3, 4))) void report(const char* kind, const char* format, ...);
};

// The check of a line through sysfs: chip, consumer, export, direction, value, edge.
int gpio_sysfs_check_line(int gpio, const char* role, DIRECTION direction);
