// SPDX-License-Identifier: MIT
// What each command of the control language does to the board: input to a line's model or an
// I2C device, another process's export or unexport (heeding the character device's requests),
// the tree made read-only or writable.
#pragma once

#include <cstdint>
#include <string>

#include "control.h"
#include "event_log.h"
#include "gpio_lines.h"
#include "i2c_adapter.h"
#include "line_requests.h"

namespace simboard {

// The parts of the board a command acts on.
struct ControlScope {
    GpioLines& gpio;
    LineRequests& requests;  // the character device's, which an export heeds
    EventLog& log;
    I2cAdapter& i2c;
    bool& readonly;  // whether the tree takes no writes
};

// Does one command at board time `at`, noting its line and its failure in `entry`; returns
// the reason it was refused, or an empty string.
std::string execute_control(const ControlCommand& command, int64_t at, ControlScope& board,
                            LogFields& entry);

}  // namespace simboard
