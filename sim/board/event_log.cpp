// SPDX-License-Identifier: MIT
#include "event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "errno_names.h"

namespace simboard {

// Turns operations into single-line JSON objects and delivers them to a watcher, a file, or both.
// Each LogValue holds finished JSON text, LogFields collects these under sorted keys, and EventLog
// joins them into one body, which the watcher gets before append adds the newline and writes it.
// LogEntry wraps this for an operation that ends in refuse or taken. Until set_file supplies a
// descriptor, a log opened with kFileLater queues its bodies in memory, and the first failed write
// stops all later file output.
LogValue::LogValue(std::string_view text) {
    text_.reserve(text.size() + 2);
    text_.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // One such byte hands the whole text to the library: its result replaces what was built so
        // far, opening quote included, and brings its own quotes.
        if (byte >= 0x80) {
            // Text beyond ASCII is checked as UTF-8, its faults replaced, by the JSON library.
            text_ = nlohmann::json(std::string(text))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
        switch (c) {
            case '"':
                text_ += "\\\"";
                break;
            case '\\':
                text_ += "\\\\";
                break;
            case '\b':
                text_ += "\\b";
                break;
            case '\f':
                text_ += "\\f";
                break;
            case '\n':
                text_ += "\\n";
                break;
            case '\r':
                text_ += "\\r";
                break;
            case '\t':
                text_ += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    constexpr char kHex[] = "0123456789abcdef";
                    text_ += "\\u00";
                    text_.push_back(kHex[byte >> 4]);
                    text_.push_back(kHex[byte & 15]);
                } else {
                    text_.push_back(c);
                }
        }
    }
    text_.push_back('"');
}

LogValue::LogValue(const std::vector<uint8_t>& bytes) {
    text_.push_back('[');
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text_.push_back(',');
        }
        text_ += std::to_string(bytes[i]);
    }
    text_.push_back(']');
}

LogFields::LogFields(std::initializer_list<std::pair<std::string_view, LogValue>> fields) {
    fields_.reserve(fields.size() + 4);
    for (const auto& [key, value] : fields) {
        set(key, value);
    }
}

// Appends the value's text to values_ and points the key's field at it. Setting line to 79 and
// then errno to "EBUSY" leaves 79"EBUSY" in values_, with errno at begin 2, size 7, sorted ahead
// of line at begin 0, size 2. Setting a key again only moves its field to the new text; the old
// text stays in values_ unreferenced.
void LogFields::set(std::string_view key, const LogValue& value) {
    auto at =
        std::lower_bound(fields_.begin(), fields_.end(), key,
                         [](const Field& field, std::string_view k) { return field.key < k; });
    if (at == fields_.end() || at->key != key) {
        at = fields_.insert(at, Field{key});
    }
    at->begin = static_cast<uint32_t>(values_.size());
    at->size = static_cast<uint32_t>(value.text().size());
    values_ += value.text();
}

std::string LogFields::text() const {
    std::string out;
    out.reserve(values_.size() + fields_.size() * 12 + 2);
    out.push_back('{');
    for (const Field& field : fields_) {
        if (out.size() > 1) {
            out.push_back(',');
        }
        out.push_back('"');
        // Keys go out unescaped, so a key must hold no quote, backslash or control character.
        out.append(field.key);
        out.append("\":");
        out.append(values_, field.begin, field.size);
    }
    out.push_back('}');
    return out;
}

void EventLog::set_file(int fd) {
    const bool later = fd_ == kFileLater;
    // The new descriptor must be in place before the loop, because append would otherwise push
    // onto kept_ while it is being walked. With no file, append drops the kept entries.
    fd_ = fd;
    if (later) {
        for (std::string& body : kept_) {
            append(body);
        }
        kept_.clear();
    }
}

void EventLog::write(const LogFields& entry) {
    // Text only for someone who reads it: most runs of the fuzzers and long routines keep none.
    if (!wanted()) {
        return;
    }
    std::string body = entry.text();
    // The watcher comes first because append changes the body: it adds a newline or moves the
    // string into kept_.
    if (observer_) {
        observer_(body);
    }
    append(body);
}

void EventLog::write_to_file(const LogFields& entry) {
    if (fd_ >= 0 || fd_ == kFileLater) {
        std::string body = entry.text();
        append(body);
    }
}

void EventLog::append(std::string& body) {
    if (fd_ == kFileLater) {
        kept_.push_back(std::move(body));
        return;
    }
    if (fd_ < 0 || failure_ != 0) {
        return;
    }
    body.push_back('\n');
    // One write per entry, so that lines from other writers of the log never interleave;
    // the rest of a short one after it.
    std::string_view rest = body;
    while (!rest.empty()) {
        ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as EIO, since retrying it could loop forever.
        if (written <= 0) {
            // errno is saved before fstat and ftruncate can overwrite it. If 20 bytes of a 50-byte
            // body went in, rest holds 30 and the file is cut by 20; only a regular file can be
            // shortened like this.
            failure_ = written < 0 ? errno : EIO;
            // The part of the entry that went in comes out again: the log holds whole lines.
            struct stat st {};
            if (rest.size() < body.size() && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
                (void)!ftruncate(fd_, st.st_size - static_cast<off_t>(body.size() - rest.size()));
            }
            return;
        }
        rest.remove_prefix(static_cast<size_t>(written));
    }
}

// Takes a positive errno and returns it negated even when nothing is logged, so a caller can
// return the result directly.
int LogEntry::refuse(int error) {
    if (wanted_) {
        fields_.set("errno", errno_name(error));
        log_.write(fields_);
    }
    return -error;
}

int LogEntry::taken(int result) {
    if (wanted_) {
        log_.write(fields_);
    }
    return result;
}

// Encodes each byte from 0x80 up as two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9. The result is valid
// UTF-8, so LogValue has nothing to replace in it.
std::string bytes_text(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string flags_text(int flags) {
    std::string text;
    // The access mode is a value under a mask, not separate bits: O_RDONLY is 0 and can't be
    // tested with a bitwise and alone.
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            text = "r";
            break;
        case O_WRONLY:
            text = "w";
            break;
        default:
            text = "rw";
            break;
    }
    if ((flags & O_TRUNC) != 0) {
        text += ",trunc";
    }
    return text;
}

}  // namespace simboard
