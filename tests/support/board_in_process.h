// SPDX-License-Identifier: MIT
// Boards made in the test's own process, as libgpiod's tests make simulated chips: the board
// served over FUSE by threads of this process at a place of its own, in a mount namespace
// private to the process, and the test's own system calls on it. It saves a run's process,
// namespace and mounts; where the host allows no such board, or a test needs what only a run
// gives (a command of its own, the virtual clock's sleeps and waits), tests run on the board
// as simboard runs it.
#pragma once

#include <string>

#include "board_run.h"

namespace testing_board {

// sysprobe's steps made by this process on a board of its own, with the result a run of
// sysprobe on the board would give; false, with nothing done, when they cannot be made so.
bool probe_in_process(const std::string& steps, const RunOptions& options, RunResult& result);

}  // namespace testing_board
