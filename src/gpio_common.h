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

// Unexports the line through a shell command; returns the shell's status word, as system()
// reports it.
int gpio_release(int gpio);

// ---- The GPIO character device ------------------------------------------------------------
// From here on the calls above reach the lines through the chip's character device (a name
// under /dev such as "gpiochip0", or a path), with one line request that holds every line
// set up, for the run; line numbers are then the chip's offsets. 0, or -1 with errno when the
// chip cannot be opened: each line's set-up then fails and says why.
int gpio_use_chardev(const char* chip);

// The offset of the chip's line of that name, as its line info gives it, or -1.
int gpio_chardev_find_line(const char* name);

// ---- What the kernel showed of each line, for the person at the board ----------------------
// The calls above keep a record of every line they touch. A line whose set-up fails gets one
// line on standard error at once, naming the line and the cause the kernel shows (no sysfs
// GPIO, a line on no chip, an export refused, a file without permission); so does a line's
// first failed read or value write after a set-up that went well.

// Prints on standard error a line for each complaint of the shells that came more than once
// and, when a line's set-up, reads or writes failed, the summary "gpio_demo: the test did not
// pass: line 79: set-up failed, 20 of 20 writes failed", with the --lines to use where a line
// is on no chip. True when anything failed. A stop point prints it before the end too.
bool gpio_report_failures();

// Asks for the end of the run after the signal; async-signal-safe, for a signal handler.
void gpio_request_stop(int signal_number);

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT ask for the stop: the routine stops at its next
// line access or pause, drives its outputs to 0 and ends by the signal; file operations the
// signal interrupts are restarted. A signal ignored from the start (nohup, a background
// job) stays ignored.
void gpio_stop_on_signals();

// Returns at once unless a stop was asked for (or a shell command of the calls above died
// of SIGINT or SIGQUIT); then drives every line set up as an output to 0, flushes standard
// output, prints the summary (gpio_report_failures) and ends the process by that signal. Every call
// above passes here first.
void gpio_stop_point();

// Prints on standard output one line per finding about a line that is to serve in the given
// direction (chip, export, direction, value, edge, consumer), each led by "ok:", "note:",
// "problem:" or "cannot tell:" (what only the run's writes can show, such as whether a line
// that is not exported yet is held by a driver or has an edge file), and touches nothing.
// Returns the number of problems, or kGpioCheckCannotTell where there is none but something
// could not be told.
int gpio_check_line(int gpio, const char* role, DIRECTION direction);
inline constexpr int kGpioCheckCannotTell = -1;
