// SPDX-License-Identifier: MIT
// myAnalogRead on any bytes: the result and the one line it prints agree with the text,
// for texts of any length and content.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "iic_common_temperature.h"

namespace {

constexpr size_t kExamined = 4095;         // the reader looks at this many bytes at most
constexpr int kLargestReading = 21474837;  // (INT32_MAX + 50) / 100

// What the reader must say about a text, apart from the value of a reading.
int expected_code(std::string_view text) {
    if (text.empty()) {
        return -9998;
    }
    text = text.substr(0, std::min(text.size(), kExamined));
    text = text.substr(0, text.find('\0'));
    if (text.find("YES") == std::string_view::npos) {
        return -9997;
    }
    if (text.find("t=") == std::string_view::npos) {
        return -9996;
    }
    return 0;
}

std::string code_line(int code) {
    switch (code) {
        case -9998:
            return "111111111111\n";
        case -9997:
            return "222222222222\n";
        default:
            return "33333333333\n";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int text_fd = memfd_create("fuzz-text", MFD_CLOEXEC);
    static fuzzing::Capture output;

    lseek(text_fd, 0, SEEK_SET);
    ftruncate(text_fd, 0);
    fuzzing::check(write(text_fd, data, size) == static_cast<ssize_t>(size), "memfd write");
    // The descriptor stands at the end of the text, so the reader must seek back itself.

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int code = expected_code(text);
    int first_result = 0;
    // A second call on the same descriptor reads the text from its start again.
    for (int call = 0; call < 2; ++call) {
        output.clear();
        int result = 0;
        {
            fuzzing::Redirect to_capture(STDOUT_FILENO, output.fd());
            result = myAnalogRead(text_fd);
        }
        const std::string printed = output.text();
        if (code != 0) {
            fuzzing::check(result == code, "error code " + std::to_string(result) + " where " +
                                               std::to_string(code) + " was due");
            fuzzing::check(printed == code_line(code), "printed \"" + printed + "\"");
        } else {
            fuzzing::check(result >= -kLargestReading && result <= kLargestReading,
                           "reading " + std::to_string(result) + " out of range");
            fuzzing::check(printed == "temp is " + std::to_string(result) + "\n",
                           "printed \"" + printed + "\" for " + std::to_string(result));
        }
        if (call == 0) {
            first_result = result;
        } else {
            fuzzing::check(result == first_result, "a second call read something else");
        }
    }
    return 0;
}
