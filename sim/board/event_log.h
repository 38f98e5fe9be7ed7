// SPDX-License-Identifier: MIT
// The event log: one JSON line for every operation the kernel side saw, written to the log
// file and handed to a watcher (the live view).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace simboard {

class EventLog {
  public:
    // fd < 0: no log file.
    explicit EventLog(int fd) : fd_(fd) {}

    // Hands every entry, as written, to a watcher; set before the run.
    void set_observer(std::function<void(const std::string&)> observer) {
        observer_ = std::move(observer);
    }
    void write(const nlohmann::json& entry);

  private:
    int fd_;
    std::function<void(const std::string&)> observer_;
};

// One entry on its way into the log: an operation that ends either taken or refused.
class LogEntry {
  public:
    LogEntry(EventLog& log, nlohmann::json fields) : log_(log), fields_(std::move(fields)) {}

    nlohmann::json& operator[](const char* key) { return fields_[key]; }
    nlohmann::json& fields() { return fields_; }
    // Writes the entry with the errno name; returns -error.
    int refuse(int error);
    // Writes the entry; returns result.
    int taken(int result);

  private:
    EventLog& log_;
    nlohmann::json fields_;
};

// Board-side bytes as JSON text: each byte is one character (Latin-1), so any byte value
// survives the log exactly.
std::string bytes_text(std::string_view bytes);

// open(2) flags as the log writes them: "r", "w" or "rw", then ",trunc".
std::string flags_text(int flags);

}  // namespace simboard
