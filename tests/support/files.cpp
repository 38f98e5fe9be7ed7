// SPDX-License-Identifier: MIT
#include "files.h"

#include <fstream>
#include <sstream>

namespace test_support {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // An unopened or empty file inserts no characters, which only sets text's failbit; str() still
    // works.
    text << in.rdbuf();
    return text.str();
}

}  // namespace test_support
