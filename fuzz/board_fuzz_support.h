// SPDX-License-Identifier: MIT
// Checks shared by the targets that drive the simulated board's file operations.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "board/board.h"
#include "fuzz_support.h"

namespace fuzzing {

// A file operation answers like the kernel: a count within what was asked, or -errno.
inline void check_answer(int answer, size_t asked, const std::string& what) {
    fuzzing::check(answer >= -4095 && (answer < 0 || static_cast<size_t>(answer) <= asked),
                   what + " answered " + std::to_string(answer));
}

// Writes one text to a board file, as open, write, release; returns the write's answer.
inline int write_board_file(simboard::Board& board, std::string_view path, std::string_view text) {
    uint64_t handle = 0;
    const int opened = board.open(path, O_WRONLY, handle);
    check_answer(opened, 0, "open " + std::string(path));
    if (opened < 0) {
        return opened;
    }
    const int written = board.write(handle, text.data(), text.size(), 0);
    check_answer(written, text.size(), "write " + std::string(path));
    board.release(handle);
    return written;
}

// Reads a board file from its start; returns the read's answer.
inline int read_board_file(simboard::Board& board, std::string_view path) {
    uint64_t handle = 0;
    const int opened = board.open(path, O_RDONLY, handle);
    check_answer(opened, 0, "open " + std::string(path));
    if (opened < 0) {
        return opened;
    }
    char buffer[256];
    const int got = board.read(handle, buffer, sizeof buffer, 0);
    check_answer(got, sizeof buffer, "read " + std::string(path));
    board.release(handle);
    return got;
}

}  // namespace fuzzing
