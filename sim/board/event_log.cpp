// SPDX-License-Identifier: MIT
#include "event_log.h"

#include <fcntl.h>
#include <unistd.h>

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
    if (fd_ < 0) {
        return;
    }
    body.push_back('\n');
    // One write per entry, so that lines from other writers of the log never interleave.
    ssize_t written = ::write(fd_, body.data(), body.size());
    (void)written;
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
