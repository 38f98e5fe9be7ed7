// SPDX-License-Identifier: MIT
// Any bytes written to any sysfs attribute of the simulated board, then read back: every
// answer is a byte count or -errno, as the kernel's are, and nothing crashes.
#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "board/board.h"
#include "board/scenario.h"
#include "board_fuzz_support.h"
#include "clock/simclock_host.h"

namespace {

constexpr std::string_view kAttributes[] = {
    "/class/gpio/export",       "/class/gpio/unexport",    "/class/gpio/gpio79/direction",
    "/class/gpio/gpio79/value", "/class/gpio/gpio79/edge", "/class/gpio/gpio79/active_low",
};

}  // namespace

// Input: which attribute, how to set the line up first, then the bytes to write.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view path = kAttributes[data[0] % std::size(kAttributes)];
    const uint8_t setup = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    simboard::Board board(simboard::default_scenario(), std::make_shared<simclock::RealClock>(),
                          -1);
    fuzzing::check(fuzzing::write_board_file(board, "/class/gpio/export", "79\n") == 3,
                   "export of line 79 failed");
    // An output line takes value writes that an input line refuses.
    if ((setup & 1) != 0) {
        fuzzing::write_board_file(board, "/class/gpio/gpio79/direction", "out");
    }
    const int mode = (setup & 2) != 0 ? O_RDWR : O_WRONLY;

    uint64_t handle = 0;
    const int opened = board.open(path, mode, handle);
    fuzzing::check_answer(opened, 0, "open " + std::string(path));
    if (opened < 0) {
        return 0;
    }
    const int written = board.write(handle, text.data(), text.size(), 0);
    fuzzing::check_answer(written, text.size(), "write " + std::string(path));
    // A store takes the whole text or refuses it.
    fuzzing::check(written < 0 || static_cast<size_t>(written) == text.size(),
                   "a short write to " + std::string(path));
    char buffer[64];
    const int got = board.read(handle, buffer, sizeof buffer, (setup >> 2) & 7);
    fuzzing::check_answer(got, sizeof buffer, "read " + std::string(path));
    board.release(handle);

    // Whatever was written, the line's files answer as before.
    for (const std::string_view attribute : kAttributes) {
        if (attribute.substr(0, 18) == "/class/gpio/gpio79") {
            fuzzing::read_board_file(board, attribute);
        }
    }
    return 0;
}
