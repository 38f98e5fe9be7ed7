// SPDX-License-Identifier: MIT
// One parser of the control language, for the control socket, the live view and the
// scenario's events; the board executes each command.
#include "control.h"

#include <climits>

#include "kernel_text.h"

namespace simboard {

namespace {

constexpr const char* kUsage =
    "unknown command; try: line N CMD, i2c ADDR CMD, export N, unexport N, readonly, writable, "
    "time";

// The first word of text, and what follows the blank after it.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    auto end = text.find(' ');
    if (end == std::string_view::npos) {
        return {text, std::string_view()};
    }
    return {text.substr(0, end), text.substr(end + 1)};
}

}  // namespace

bool parse_control(std::string_view text, ControlCommand& command, std::string& error) {
    static constexpr std::pair<const char*, ControlCommand::Verb> kVerbs[] = {
        {"line", ControlCommand::Verb::kLine},
        {"i2c", ControlCommand::Verb::kI2c},
        {"export", ControlCommand::Verb::kExport},
        {"unexport", ControlCommand::Verb::kUnexport},
        {"readonly", ControlCommand::Verb::kReadonly},
        {"writable", ControlCommand::Verb::kWritable},
        {"time", ControlCommand::Verb::kTime},
    };
    command = ControlCommand();
    command.text = std::string(text);
    auto [verb, rest] = split_word(text);
    bool known = false;
    for (const auto& [name, value] : kVerbs) {
        if (verb == name) {
            command.verb = value;
            known = true;
        }
    }
    if (!known) {
        error = kUsage;
        return false;
    }
    switch (command.verb) {
        case ControlCommand::Verb::kExport:
        case ControlCommand::Verb::kUnexport:
            // Taken as a process's write to export or unexport: the kernel's rules judge it
            // when it is done. The line it names, when it names one, is known before.
            command.argument = std::string(rest);
            if (long number = 0; parse_kernel_long(rest, number) == 0) {
                command.number = number;
            }
            return true;
        case ControlCommand::Verb::kLine:
        case ControlCommand::Verb::kI2c: {
            auto [target, words] = split_word(rest);
            long number = 0;
            if (parse_kernel_long(target, number) < 0 || number < 0 || number > INT_MAX) {
                error = "'" + std::string(target) + "' is no number";
                return false;
            }
            command.number = number;
            command.words = std::string(words);
            return true;
        }
        default:
            return true;
    }
}

bool ControlLines::feed(std::string_view piece, const std::function<void(std::string_view)>& take) {
    // A line ends in LF or in CR LF, as a terminal program or a network tool may send it.
    auto without_cr = [](std::string_view line) {
        return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    };
    while (!too_long_ && !piece.empty()) {
        size_t end = piece.find('\n');
        std::string_view part = piece.substr(0, end);
        const bool ends_in_cr = part.empty() ? unfinished_.ends_with('\r') : part.ends_with('\r');
        if (unfinished_.size() + part.size() > kMaxBytes + (ends_in_cr ? 1 : 0)) {
            too_long_ = true;
            unfinished_.clear();
            break;
        }
        if (end == std::string_view::npos) {
            unfinished_.append(part);
            break;
        }
        if (unfinished_.empty()) {
            take(without_cr(part));
        } else {
            unfinished_.append(part);
            take(without_cr(unfinished_));
            unfinished_.clear();
        }
        piece.remove_prefix(end + 1);
    }
    return !too_long_;
}

}  // namespace simboard
