// SPDX-License-Identifier: MIT
// --check: what the kernel shows of a line that a test is to use, told without touching it.
#pragma once

#include "gpio_common.h"

// The findings of a check, one line each on standard output: "ok: line 79 (signal): ...",
// led by "ok", "note", "problem" or "cannot tell" (what only the run can show: the check
// writes nothing); counts the problems and what it could not tell.
struct GpioFindings {
    int gpio;
    const char* role;
    int problems = 0;
    int unknowns = 0;

    // The problems, or kGpioCheckCannotTell where there is none but something is unknown.
    int result() const { return problems > 0 ? problems : unknowns > 0 ? kGpioCheckCannotTell : 0; }

    __attribute__((format(printf, 3, 4))) void report(const char* kind, const char* format, ...);
};

// The check of a line through sysfs: chip, consumer, export, direction, value, edge. Returns
// the number of problems, or kGpioCheckCannotTell when there is none but a finding could not
// be made.
int gpio_sysfs_check_line(int gpio, const char* role, DIRECTION direction);
