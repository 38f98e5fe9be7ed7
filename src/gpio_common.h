// SPDX-License-Identifier: MIT
// Line access through the kernel's sysfs GPIO interface under /sys/class/gpio.
#pragma once

#include <cstdio>

// Direction of a line, as written to its direction file.
enum DIRECTION { IN = 1, OUT = 2 };

// Which signal change the kernel reports for a line, as written to its edge file.
enum EDGE { NONE = 1, RISING = 2, FALLING = 3, BOTH = 4 };

// Exports the line if its directory is missing, then writes the direction and the edge.
// Returns 0, or -1 when the direction or edge file cannot be opened.
int gpio_init(int gpio, DIRECTION direction, EDGE edge);

// Writes the text verbatim into the line's value file. Returns 1 when written, 0 otherwise.
int set_value(int gpio, const char* value);

// Sets the line's value through the shell command "echo VALUE > .../value". Always returns 1.
int set_value(int gpio, int value);

// Returns the number read from the line's value file (0 or 1), or -1 on failure.
int read_value(int gpio);

// Writes the digit 1 (value nonzero) or 0 to a stream the caller keeps, then rewinds it.
// Returns 0, or -1 for a null stream.
int set_voltage(FILE* stream, int value);

// Returns the number read from the descriptor's current position, or -1 when the read fails.
int get_voltage(int fd);

// Unexports the line through a shell command; returns the status that system() reported.
int gpio_release(int gpio);
