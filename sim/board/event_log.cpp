// SPDX-License-Identifier: MIT
#include "event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errno_names.h"

namespace simboard {

void EventLog::write(const nlohmann::json& entry) {
    // Text only for someone who reads it: most runs of the fuzzers and long routines keep none.
    if (!observer_ && fd_ < 0) {
        return;
    }
    std::string body = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (observer_) {
        observer_(body);
    }
    append(body);
}

void EventLog::write_to_file(const nlohmann::json& entry) {
    if (fd_ >= 0) {
        std::string body = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        append(body);
    }
}

void EventLog::append(std::string& body) {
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
        if (written <= 0) {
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

int LogEntry::refuse(int error) {
    if (wanted_) {
        fields_["errno"] = errno_name(error);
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
