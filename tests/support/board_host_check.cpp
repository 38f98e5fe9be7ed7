// SPDX-License-Identifier: MIT
// board_host_check: exits 0 where this host allows a simulated board; otherwise prints why
// and exits 77, the status with which a script's test reports itself skipped.
#include <cstdio>

#include "board_host.h"

int main() {
    std::string problem = testing_board::board_host_problem();
    if (problem.empty()) {
        return 0;
    }
    std::printf("no simulated board on this host: %s\n", problem.c_str());
    return 77;
}
