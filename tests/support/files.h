// SPDX-License-Identifier: MIT
// Files as tests read them back: whole, byte for byte.
#pragma once

#include <string>

namespace test_support {

// The whole content of the file at path; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace test_support
