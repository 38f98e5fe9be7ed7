// SPDX-License-Identifier: MIT
#include "kernel_text.h"

#include <cctype>
#include <cerrno>
#include <climits>

namespace simboard {

// Reads text written to an attribute as a number or compares it with a word, dropping at most one
// trailing newline in both cases. A number is taken apart in a fixed order: newline, sign, base
// prefix, digits, then the range for its sign. The result is stored only when all of that has
// passed.
int parse_kernel_long(std::string_view text, long& value) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    // The prefix counts only with a hex digit after it; a bare "0x" is taken as octal and fails on
    // the x.
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[2])) != 0) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && text[0] == '0') {
        // The zero is kept as a digit, so "0" is still a number; "010" gives 8.
        base = 8;
    }
    if (text.empty()) {
        return -EINVAL;
    }
    unsigned long long magnitude = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return -EINVAL;
        }
        if (digit >= base) {
            return -EINVAL;
        }
        // Tested before the multiplication, which would otherwise wrap round.
        if (magnitude > (ULLONG_MAX - digit) / base) {
            return -ERANGE;
        }
        magnitude = magnitude * base + digit;
    }
    if (negative) {
        if (magnitude > static_cast<unsigned long long>(LONG_MAX) + 1) {
            return -ERANGE;
        }
        // LONG_MIN has no positive counterpart in a long, so it cannot be made by negating.
        value = magnitude == static_cast<unsigned long long>(LONG_MAX) + 1
                    ? LONG_MIN
                    : -static_cast<long>(magnitude);
    } else {
        if (magnitude > static_cast<unsigned long long>(LONG_MAX)) {
            return -ERANGE;
        }
        value = static_cast<long>(magnitude);
    }
    return 0;
}

bool sysfs_equal(std::string_view written, std::string_view word) {
    if (!written.empty() && written.back() == '\n') {
        written.remove_suffix(1);
    }
    return written == word;
}

}  // namespace simboard
