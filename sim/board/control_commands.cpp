// SPDX-License-Identifier: MIT
#include "control_commands.h"

#include "errno_names.h"

namespace simboard {

// Carries out one parsed command by switching on its verb, changing the board parts that `board`
// refers to and noting the outcome in `entry`. A failure in a line or I2C command goes through the
// shared `error` string to the end, where it is logged under "error" and returned. Export and
// unexport return early instead, since their failure is an errno. The entry is filled in here but
// not written, so that is left to the caller.
std::string execute_control(const ControlCommand& command, int64_t at, ControlScope& board,
                            LogFields& entry) {
    std::string error;
    switch (command.verb) {
        case ControlCommand::Verb::kTime:
            break;
        case ControlCommand::Verb::kReadonly:
        case ControlCommand::Verb::kWritable:
            board.readonly = command.verb == ControlCommand::Verb::kReadonly;
            break;
        case ControlCommand::Verb::kExport:
        case ControlCommand::Verb::kUnexport: {
            int number = -1;
            int rc = board.requests.export_line(board.gpio, board.log, command.argument,
                                                command.verb == ControlCommand::Verb::kExport,
                                                number, at);
            // The number starts at -1, so the entry gets a "line" field only when export_line put
            // a line number there.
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
            // For this verb parse_control accepts only 0 to INT_MAX, so narrowing the long loses
            // nothing; a command built another way must keep to that range.
            int number = static_cast<int>(command.number);
            entry.set("line", number);
            LineDevice* model = board.gpio.model(number);
            if (model == nullptr) {
                error = "line " + std::to_string(number) + " has no model";
                break;
            }
            error = model->control(command.words, at);
            // Changes the model made at this instant, which the sweep has passed already.
            board.gpio.take_changes_of(*model, at - 1, at);
            break;
        }
        case ControlCommand::Verb::kI2c: {
            I2cDeviceDesc* device = board.i2c.at(static_cast<int>(command.number));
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
