// SPDX-License-Identifier: MIT
// The event log: one JSON line for every operation the kernel side saw, written to the log
// file and handed to a watcher (the live view).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simboard {

// One value of an entry, as its JSON text.
class LogValue {
  public:
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
        LogValue(T number) {  // NOLINT(google-explicit-constructor): a value is written as itself
        char digits[24];
        text_.assign(digits, std::to_chars(std::begin(digits), std::end(digits), number).ptr);
    }
    LogValue(bool flag) : text_(flag ? "true" : "false") {}  // NOLINT(google-explicit-constructor)
    LogValue(std::string_view text);                         // NOLINT(google-explicit-constructor)
    LogValue(const char* text) : LogValue(std::string_view(text)) {}         // NOLINT
    LogValue(const std::string& text) : LogValue(std::string_view(text)) {}  // NOLINT
    // Bytes as an array of numbers.
    LogValue(const std::vector<uint8_t>& bytes);  // NOLINT(google-explicit-constructor)

    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// An entry's fields. Its text has the keys in alphabetical order, as the log always had;
// a key set again takes the new value.
class LogFields {
  public:
    LogFields() = default;
    LogFields(std::initializer_list<std::pair<std::string_view, LogValue>> fields);

    // `key` is a literal: the fields keep the view.
    void set(std::string_view key, const LogValue& value);
    bool empty() const { return fields_.empty(); }
    // {"key":value,...}, without a newline.
    std::string text() const;

  private:
    struct Field {
        std::string_view key;
        uint32_t begin = 0;  // of the value's text in values_
        uint32_t size = 0;
    };
    std::string values_;
    std::vector<Field> fields_;  // sorted by key
};

class EventLog {
  public:
    // The log file is given later, by set_file: the entries written until then (events at
    // board time 0, taken while the board is set up) are kept for it.
    static constexpr int kFileLater = -2;

    // fd < 0: no log file (or kFileLater).
    explicit EventLog(int fd) : fd_(fd) {}

    // Hands every entry, as written, to a watcher; set before the run.
    void set_observer(std::function<void(const std::string&)> observer) {
        observer_ = std::move(observer);
    }
    // Starts writing into fd from here on, after the entries kept for it (fd < 0: none).
    void set_file(int fd);
    void write(const LogFields& entry);
    // Writes an entry into the file only: the watcher saw the run end otherwise.
    void write_to_file(const LogFields& entry);
    // Whether anyone reads the log: a log file or a watcher.
    bool wanted() const { return fd_ >= 0 || fd_ == kFileLater || observer_ != nullptr; }
    // The errno of the first write into the file that failed, or 0. The file ends before that
    // entry (a part of it that went in is taken out again) and nothing is written after it,
    // so that it holds the run's first entries, each whole.
    int failure() const { return failure_; }

  private:
    void append(std::string& body);

    int fd_;
    int failure_ = 0;
    std::vector<std::string> kept_;  // for the file set later
    std::function<void(const std::string&)> observer_;
};

// One entry on its way into the log: an operation that ends either taken or refused.
class LogEntry {
  public:
    LogEntry(EventLog& log, LogFields fields) : log_(log), fields_(std::move(fields)) {}
    // Calls `build` for the first fields only when someone reads the log, and then keeps
    // no others either: the operations a program repeats cost no record that nobody reads.
    template <std::invocable Build>
    LogEntry(EventLog& log, Build build) : log_(log), wanted_(log.wanted()) {
        if (wanted_) {
            fields_ = build();
        }
    }

    void set(std::string_view key, const LogValue& value) {
        if (wanted_) {
            fields_.set(key, value);
        }
    }
    LogFields& fields() { return fields_; }
    // Writes the entry with the errno name; returns -error.
    int refuse(int error);
    // Writes the entry; returns result.
    int taken(int result);

  private:
    EventLog& log_;
    bool wanted_ = true;
    LogFields fields_;
};

// Board-side bytes as JSON text: each byte is one character (Latin-1), so any byte value
// survives the log exactly.
std::string bytes_text(std::string_view bytes);

// open(2) flags as the log writes them: "r", "w" or "rw", then ",trunc".
std::string flags_text(int flags);

}  // namespace simboard
