// SPDX-License-Identifier: MIT
// The kernel's rules for the text written to its attributes: kstrtol for numbers and
// sysfs_streq for words, as sysfs stores and the control language's numbers take them.
#pragma once

#include <string_view>

namespace simboard {

// The kernel's kstrtol with base 0: "0x" hex, leading "0" octal, optional sign, one
// trailing newline allowed, nothing else. 0, -EINVAL or -ERANGE.
int parse_kernel_long(std::string_view text, long& value);

// sysfs_streq: equal, ignoring one trailing newline on the written text.
bool sysfs_equal(std::string_view written, std::string_view word);

}  // namespace simboard
