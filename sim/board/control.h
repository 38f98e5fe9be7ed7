// SPDX-License-Identifier: MIT
// The control language: one command of a person, a test or a scenario event, as the control
// socket, the live view and the scenario's [[event]] tables give it ("line 79 press",
// "i2c 0x48 temperature 30", "export 79", "readonly", "time").
#pragma once

#include <string>
#include <string_view>

namespace simboard {

struct ControlCommand {
    enum class Verb { kLine, kI2c, kExport, kUnexport, kReadonly, kWritable, kTime };
    Verb verb = Verb::kTime;
    long number = -1;      // the line (line, export, unexport) or the address (i2c)
    std::string words;     // for line and i2c: the model's input ("press", "level 1")
    std::string argument;  // for export and unexport: the text written, as a process writes it
    std::string text;      // the whole command, as the log shows it
};

// Parses one command; false with the reason in error when it is none.
bool parse_control(std::string_view text, ControlCommand& command, std::string& error);

}  // namespace simboard
