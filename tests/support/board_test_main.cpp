// SPDX-License-Identifier: MIT
// main of the test programs that run commands on the board: on a host that allows no board,
// each test is reported skipped with the reason, and none runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "board_host.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests)) {
        std::string problem = testing_board::board_host_problem();
        if (!problem.empty()) {
            // As GTEST_SKIP reports it; CTest takes the marker for a skipped test.
            std::printf("Skipped\nno simulated board on this host: %s\n[  SKIPPED ] every test\n",
                        problem.c_str());
            return 0;
        }
    }
    return RUN_ALL_TESTS();
}
