// SPDX-License-Identifier: MIT
// One parser and one executor of the control language, for the control socket, the live
// view and the scenario's events.
#include "control.h"

#include <climits>

#include "board.h"
#include "errno_names.h"
#include "sysfs_attributes.h"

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
            // Taken as a process's write to export or unexport: the kernel's rules judge it.
            command.argument = std::string(rest);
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

std::string Board::control(std::string_view text) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    edges_armed_.notify_all();  // a model's input may bring its next change forward
    ControlCommand command;
    std::string error;
    if (parse_control(text, command, error) && command.verb == ControlCommand::Verb::kTime) {
        return "ok " + std::to_string(now);
    }
    LogFields entry{{"t_ns", now}, {"op", "event"}, {"action", text}};
    if (error.empty()) {
        error = execute(command, now, entry);
    } else {
        entry.set("error", error);
    }
    log_.write(entry);
    return error.empty() ? std::string("ok") : "error: " + error;
}

void Board::apply_events(int64_t now) {
    while (next_event_ < scenario_->events.size() && scenario_->events[next_event_].at_ns <= now) {
        const EventDesc& event = scenario_->events[next_event_++];
        // Sweep up to just before the event, so that a change it makes at its own time
        // falls into the next sweep.
        waveforms_.sweep(event.at_ns - 1, gpio_);
        LogFields entry{{"t_ns", event.at_ns}, {"op", "event"}, {"action", event.command.text}};
        execute(event.command, event.at_ns, entry);
        log_.write(entry);
    }
    waveforms_.sweep(now, gpio_);
    if (!requests_.empty()) {
        settle_debounced(now);
    }
}

std::string Board::execute(const ControlCommand& command, int64_t at, LogFields& entry) {
    std::string error;
    switch (command.verb) {
        case ControlCommand::Verb::kTime:
            break;
        case ControlCommand::Verb::kReadonly:
        case ControlCommand::Verb::kWritable:
            readonly_ = command.verb == ControlCommand::Verb::kReadonly;
            break;
        case ControlCommand::Verb::kExport:
        case ControlCommand::Verb::kUnexport: {
            int number = -1;
            release_closed_requests(at);
            int rc = store_export(gpio_, command.argument,
                                  command.verb == ControlCommand::Verb::kExport, number);
            if (number >= 0) {
                entry.set("line", number);
            }
            if (rc < 0) {
                entry.set("errno", errno_name(-rc));
                return errno_name(-rc);
            }
            return "";
        }
        case ControlCommand::Verb::kLine: {
            int number = static_cast<int>(command.number);
            entry.set("line", number);
            LineDevice* model = gpio_.model(number);
            if (model == nullptr) {
                error = "line " + std::to_string(number) + " has no model";
                break;
            }
            error = model->control(command.words, at);
            // Changes the model made at this instant, which the sweep has passed already.
            waveforms_.collect(*model, at - 1, at, gpio_);
            break;
        }
        case ControlCommand::Verb::kI2c: {
            I2cDeviceDesc* device = i2c_.at(static_cast<int>(command.number));
            error = device == nullptr ? "no device at address " + std::to_string(command.number)
                                      : device->device->control(command.words, at);
            break;
        }
    }
    if (!error.empty()) {
        entry.set("error", error);
    }
    return error;
}

}  // namespace simboard
