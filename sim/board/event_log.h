// SPDX-License-Identifier: MIT
// The event log: one JSON line for every operation the kernel side saw, written to the log
// file and handed to a watcher (the live view).
#pragma once

#include <concepts>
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
    // Starts writing into fd from here on.
    void set_file(int fd) { fd_ = fd; }
    void write(const nlohmann::json& entry);
    // Writes an entry into the file only: the watcher saw the run end otherwise.
    void write_to_file(const nlohmann::json& entry);
    // Whether anyone reads the log: a log file or a watcher.
    bool wanted() const { return fd_ >= 0 || observer_ != nullptr; }
    // The errno of the first write into the file that failed, or 0. The file ends before that
    // entry (a part of it that went in is taken out again) and nothing is written after it,
    // so that it holds the run's first entries, each whole.
    int failure() const { return failure_; }

  private:
    void append(std::string& body);

    int fd_;
    int failure_ = 0;
    std::function<void(const std::string&)> observer_;
};

// One entry on its way into the log: an operation that ends either taken or refused.
class LogEntry {
  public:
    LogEntry(EventLog& log, nlohmann::json fields) : log_(log), fields_(std::move(fields)) {}
    // Calls `build` for the first fields only when someone reads the log, and then keeps
    // no others either: the operations a program repeats cost no record that nobody reads.
    template <std::invocable Build>
    LogEntry(EventLog& log, Build build) : log_(log), wanted_(log.wanted()) {
        if (wanted_) {
            fields_ = build();
        }
    }

    nlohmann::json& operator[](const char* key) { return wanted_ ? fields_[key] : unused_; }
    nlohmann::json& fields() { return fields_; }
    // Writes the entry with the errno name; returns -error.
    int refuse(int error);
    // Writes the entry; returns result.
    int taken(int result);

  private:
    EventLog& log_;
    bool wanted_ = true;
    nlohmann::json fields_;
    nlohmann::json unused_;  // takes the fields of an entry nobody reads
};

// Board-side bytes as JSON text: each byte is one character (Latin-1), so any byte value
// survives the log exactly.
std::string bytes_text(std::string_view bytes);

// open(2) flags as the log writes them: "r", "w" or "rw", then ",trunc".
std::string flags_text(int flags);

}  // namespace simboard
