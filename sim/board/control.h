// SPDX-License-Identifier: MIT
// The control language: one command of a person, a test or a scenario event, as the control
// socket, the live view and the scenario's [[event]] tables give it ("line 79 press",
// "i2c 0x48 temperature 30", "export 79", "readonly", "time").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace simboard {

struct ControlCommand {
    enum class Verb { kLine, kI2c, kExport, kUnexport, kReadonly, kWritable, kTime };
    Verb verb = Verb::kTime;
    long number = -1;      // the line (line; export, unexport when the text names one) or
                           // the address (i2c)
    std::string words;     // for line and i2c: the model's input ("press", "level 1")
    std::string argument;  // for export and unexport: the text written, as a process writes it
    std::string text;      // the whole command, as the log shows it
};

// Parses one command; false with the reason in error when it is none.
bool parse_control(std::string_view text, ControlCommand& command, std::string& error);

// Cuts a stream of bytes into control lines, each at most kMaxBytes long without its newline
// (LF, or CR LF), in time linear in the bytes: only a line's unfinished end is held between
// pieces.
class ControlLines {
  public:
    static constexpr size_t kMaxBytes = 4096;
    static constexpr const char* kTooLong = "a control line holds at most 4096 bytes";

    // Hands each line that piece completes to take; false, and nothing more taken from then
    // on, once a line runs past kMaxBytes, ended or not.
    bool feed(std::string_view piece, const std::function<void(std::string_view)>& take);

  private:
    std::string unfinished_;
    bool too_long_ = false;
};

}  // namespace simboard
