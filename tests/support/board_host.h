// SPDX-License-Identifier: MIT
// Whether this host lets simboard make a board, for tests to skip with the reason where it
// does not: a mount namespace of its own (as root, or through an unprivileged user namespace)
// and /dev/fuse open for reading and writing by this user.
#pragma once

#include <string>

namespace testing_board {

// Empty when this user may make a mount namespace of its own; otherwise why not.
std::string mount_namespace_problem();

// Empty when the host allows a board; otherwise what it lacks and why.
std::string board_host_problem();

}  // namespace testing_board
