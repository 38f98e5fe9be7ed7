// SPDX-License-Identifier: MIT
// simboard's scenario parser on any text: either a scenario comes back, and a board built
// from it answers reads of its lines and its I2C devices like the kernel, or the error is
// one line "NAME:LINE: problem".
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "board/board.h"
#include "board/scenario.h"
#include "board/sysfs_tree.h"
#include "board_fuzz_support.h"
#include "clock/simclock_host.h"

namespace {

// Feeds the input as scenario text to the parser and checks that exactly one of two outcomes
// holds: no scenario and a well-formed error line, or a scenario and an empty error. In the second
// case the line numbers and I2C addresses are gathered into sets, a board takes over the scenario,
// and those sets drive file and device operations on it.
constexpr const char* kName = "fuzz.toml";

// Walks past the name and the digits, then wants ": " and at least one more character. For
// "fuzz.toml:12: bad", the digits start at 10, the scan stops at 12, and the problem text begins
// at 14.
bool is_error_line(const std::string& error) {
    const std::string prefix = std::string(kName) + ":";
    if (error.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    size_t at = prefix.size();
    const size_t digits_start = at;
    while (at < error.size() && std::isdigit(static_cast<unsigned char>(error[at])) != 0) {
        ++at;
    }
    // Line numbers count from 1, so "0" and zero-padded forms such as "012" are turned down.
    const bool has_line = at > digits_start && error[digits_start] != '0';
    return has_line && error.compare(at, 2, ": ") == 0 && error.size() > at + 2 &&
           error.find('\n') == std::string::npos;
}

void exercise(simboard::Board& board, const std::set<int>& lines, const std::set<int>& addresses,
              int bus) {
    for (const int line : lines) {
        fuzzing::write_board_file(board, "/class/gpio/export", std::to_string(line) + "\n");
        const std::string directory = "/class/gpio/gpio" + std::to_string(line);
        fuzzing::read_board_file(board, directory + "/value");
        fuzzing::read_board_file(board, directory + "/direction");
        // The line becomes an output first because an input refuses value writes; it is an input
        // again before the last read.
        fuzzing::write_board_file(board, directory + "/direction", "out");
        fuzzing::write_board_file(board, directory + "/value", "1");
        fuzzing::write_board_file(board, directory + "/direction", "in");
        fuzzing::read_board_file(board, directory + "/value");
    }
    for (const int address : addresses) {
        uint64_t handle = 0;
        const std::string node = "/" + simboard::i2c_adapter_name(bus);
        const int opened = board.open(node, O_RDWR, handle);
        fuzzing::check_answer(opened, 0, "open " + node);
        // Every address uses the same adapter node, so a failed open ends the whole loop.
        if (opened < 0) {
            return;
        }
        // The slave address belongs to the open handle and must be set before the write and read,
        // which carry none.
        fuzzing::check_answer(
            board.ioctl(handle, I2C_SLAVE, static_cast<uint64_t>(address), getpid()), 0,
            "I2C_SLAVE");
        const uint8_t reg = 0x40;
        fuzzing::check_answer(board.write(handle, reinterpret_cast<const char*>(&reg), 1, 0), 1,
                              "i2c write");
        char buffer[64];
        fuzzing::check_answer(board.read(handle, buffer, sizeof buffer, 0), sizeof buffer,
                              "i2c read");
        board.release(handle);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::unique_ptr<simboard::Scenario> scenario = simboard::parse_scenario(text, kName, error);
    if (scenario == nullptr) {
        fuzzing::check(is_error_line(error), "error \"" + error + "\"");
        return 0;
    }
    fuzzing::check(error.empty(), "a scenario and an error \"" + error + "\"");

    // Sets visit a number once even when it is both a listed line and a device's line.
    std::set<int> lines;
    for (const simboard::LineDesc& line : scenario->lines) {
        lines.insert(line.number);
    }
    for (const auto& device : scenario->line_devices) {
        for (const int line : device->lines()) {
            lines.insert(line);
        }
    }
    std::set<int> addresses;
    for (const simboard::I2cDeviceDesc& device : scenario->i2c_devices) {
        addresses.insert(device.address);
    }
    // Copied out now, since the move below leaves the scenario pointer null.
    const int bus = scenario->i2c_bus;
    simboard::Board board(std::move(scenario), std::make_shared<simclock::RealClock>(), -1);
    exercise(board, lines, addresses, bus);
    return 0;
}
