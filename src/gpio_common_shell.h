// SPDX-License-Identifier: MIT
// The shell runner of the sysfs way's echo commands.
#pragma once

// Runs the command with the system's command processor and returns the status word as
// system() does, then passes a stop point. The shell's complaints on standard error are
// passed on, each distinct one once; its repeats are counted.
int gpio_run_shell(const char* command);

// One line on standard error for each complaint of the shells that came more than once:
// "gpio_demo: sh: 1: ... and 30,999 more like it".
void gpio_report_shell_repeats();
