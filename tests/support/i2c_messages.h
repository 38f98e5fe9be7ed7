// SPDX-License-Identifier: MIT
// The adapter node's side of a run in short text, one entry per operation, so that a test
// compares whole conversations: "open rw", "ioctl I2C_SLAVE 72", "write 72: 64 1 2",
// "read 72 (4): 1 2 3 4", each failure followed by its errno ("write 72: 64 ENXIO").
#pragma once

#include <string>
#include <vector>

#include "board_run.h"

namespace testing_board {

inline std::string byte_list(const nlohmann::json& bytes) {
    std::string text;
    for (const auto& byte : bytes) {
        text += " " + std::to_string(byte.get<int>());
    }
    return text;
}

inline std::vector<std::string> i2c_messages(const RunResult& run) {
    std::vector<std::string> found;
    for (const auto& entry : run.log) {
        const std::string op = entry.value("op", "");
        std::string text;
        if (op == "open" && entry.value("path", "").starts_with("/dev/i2c-")) {
            text = "open " + entry.value("flags", "");
        } else if (op == "ioctl") {
            const auto& request = entry["request"];
            text = "ioctl " + (request.is_string() ? request.get<std::string>() : request.dump()) +
                   " " + std::to_string(entry.value("arg", 0));
        } else if (op == "i2c_write") {
            text = "write " + std::to_string(entry.value("addr", -1)) + ":" +
                   byte_list(entry.value("data", nlohmann::json::array()));
        } else if (op == "i2c_read") {
            text = "read " + std::to_string(entry.value("addr", -1)) + " (" +
                   std::to_string(entry.value("count", -1)) +
                   "):" + byte_list(entry.value("data", nlohmann::json::array()));
        } else {
            continue;
        }
        if (entry.contains("errno")) {
            text += " " + entry["errno"].get<std::string>();
        }
        found.push_back(text);
    }
    return found;
}

}  // namespace testing_board
