// SPDX-License-Identifier: MIT
// The shell runner of the sysfs way's echo commands.
#pragma once

// Runs the command with the system's command processor and returns the status word as
// system() does, then passes a stop point.
int gpio_run_shell(const char* command);
