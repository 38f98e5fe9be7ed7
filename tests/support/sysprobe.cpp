// SPDX-License-Identifier: MIT
// sysprobe STEP [, STEP ...]: exact system calls on files, one result line each, for the
// board's own tests (probe_steps.cpp lists the steps).
#include <cstdio>
#include <string>
#include <vector>

#include "probe_steps.h"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string out;
    std::string err;
    std::vector<int> opened;
    int status = test_support::run_probe_steps(
        words, [](const std::string& path) { return path; }, out, err, opened);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return status;
}
