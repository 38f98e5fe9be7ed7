// SPDX-License-Identifier: MIT
#include "errno_names.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace simboard {
namespace {

// Translates between errno names and numbers with one table that both functions scan from the top,
// so adding a row extends both directions at once. Names outside the table are not recognised,
// while numbers outside it can still be named by the C library.
constexpr std::pair<const char*, int> kErrnoNames[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},       {"EIO", EIO},
    {"ENXIO", ENXIO},         {"EBADF", EBADF},         {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},       {"EACCES", EACCES},       {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},         {"EEXIST", EEXIST},       {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},       {"ENOSPC", ENOSPC},       {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},         {"ENOTTY", ENOTTY},       {"ERANGE", ERANGE},
    {"ETIMEDOUT", ETIMEDOUT}, {"EREMOTEIO", EREMOTEIO}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTCONN", ENOTCONN},   {"EINTR", EINTR},
};

}  // namespace

int errno_from_name(const std::string& name) {
    for (const auto& [text, value] : kErrnoNames) {
        if (name == text) {
            return value;
        }
    }
    // Zero is no error's number, so callers can tell an unknown name from a found one.
    return 0;
}

const char* errno_name(int value) {
    for (const auto& [text, number] : kErrnoNames) {
        if (number == value) {
            return text;
        }
    }
    const char* name = strerrorname_np(value);  // errors a scenario cannot name, such as EPROTO
    // The C library returns null for a number it doesn't know; the fallback keeps the result a
    // printable string.
    return name != nullptr ? name : "EUNKNOWN";
}

}  // namespace simboard
