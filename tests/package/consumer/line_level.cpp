// SPDX-License-Identifier: MIT
// line_level LINE: sets the line up as an input and prints its level, through the installed
// modules.
#include <gpio_common.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: line_level LINE\n");
        return 2;
    }
    const int line = std::atoi(argv[1]);
    gpio_init(line, IN, NONE);
    std::printf("line %d is at %d\n", line, read_value(line));
    return 0;
}
