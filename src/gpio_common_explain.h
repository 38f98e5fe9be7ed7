// SPDX-License-Identifier: MIT
// The causes of failures, told once a line on standard error for the person at the board.
#pragma once

#include <cstdio>
#include <cstring>

#include "gpio_common_access.h"

inline constexpr const char* kGpioUdevHint =
    "run as root, or give a group the GPIO files with the udev rule in gpio_demo's README";

// The system error as "ENAME (description)".
struct GpioErrorText {
    explicit GpioErrorText(int error) {
        const char* name = strerrorname_np(error);
        std::snprintf(text, sizeof text, "%s (%s)", name != nullptr ? name : "error",
                      std::strerror(error));
    }
    char text[96];
};

// Prints "gpio_demo: line N: " and the cause of a line's failure, once; later failures of the
// line are only counted.
__attribute__((format(printf, 2, 3))) void gpio_explain(GpioLineState& line, const char* format,
                                                        ...);

// A file of the line that could not be opened or used (use: "read" or "write"), with the
// errno that said why.
void gpio_explain_file(GpioLineState& line, const char* path, const char* use, int error,
                       bool just_exported);

// The export command ran and the line's directory is still missing: why.
void gpio_explain_missing_line(GpioLineState& line);

// A configuration file that could not be opened for writing: why, unless the line's missing
// directory was explained already.
void gpio_explain_attribute(GpioLineState& line, const char* path, int error, bool just_exported);

// The kernel refused a text written to a configuration file (its errno came at closing).
void gpio_explain_refused_text(GpioLineState& line, const char* path, const char* text, int error);

// The shell's value write failed on a line whose set-up went well: why, from the same write
// made directly.
void gpio_explain_value_write(GpioLineState& line, int value);
