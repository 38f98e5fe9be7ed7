// SPDX-License-Identifier: MIT
// board_host_check [--namespace] [COMMAND [ARG...]]
// Where this host allows a simulated board (with --namespace: a mount namespace of this
// user's own), runs COMMAND, or exits 0 without one. Otherwise prints why and exits 77, the
// status with which a script's test reports itself skipped.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board_host.h"

int main(int argc, char** argv) {
    int first = 1;
    bool namespace_only = argc > 1 && std::string(argv[1]) == "--namespace";
    if (namespace_only) {
        ++first;
    }
    std::string problem = namespace_only ? testing_board::mount_namespace_problem()
                                         : testing_board::board_host_problem();
    if (!problem.empty()) {
        std::printf("skipped: %s on this host: %s\n",
                    namespace_only ? "no mount namespace" : "no simulated board", problem.c_str());
        return 77;
    }
    if (first >= argc) {
        return 0;
    }
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "board_host_check: cannot run %s: %s\n", argv[first],
                 std::strerror(errno));
    return 127;
}
