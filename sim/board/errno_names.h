// SPDX-License-Identifier: MIT
// errno names ("EACCES") as the scenario and the event log write them.
#pragma once

#include <string>

namespace simboard {

// The number of an errno name; 0 for a name the board does not know.
int errno_from_name(const std::string& name);
// The name of an errno number; "EUNKNOWN" for one the C library cannot name either.
const char* errno_name(int value);

}  // namespace simboard
