// SPDX-License-Identifier: MIT
#include "board_host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_board {

// Forks a child that tries unshare and answers through its exit status: 0 when it worked,
// otherwise the errno, which the parent turns into text. A user other than root asks for a user
// namespace in the same call, since that brings the capability a mount namespace needs.
std::string mount_namespace_problem() {
    const bool root = geteuid() == 0;
    // Tried in a child of our own, which ends with its namespace.
    pid_t child = fork();
    if (child == 0) {
        // _exit rather than exit, or the child would run the exit handlers and static destructors
        // it inherited.
        _exit(unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return "cannot try a mount namespace here";
    }
    if (WEXITSTATUS(status) != 0) {
        return std::string(root ? "root may not make a mount namespace here"
                                : "not root, and unprivileged user namespaces are not allowed "
                                  "here") +
               " (unshare: " + std::strerror(WEXITSTATUS(status)) + ")";
    }
    return "";
}

std::string board_host_problem() {
    if (std::string problem = mount_namespace_problem(); !problem.empty()) {
        return problem;
    }
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Kept before the strings are built, as that work may change errno.
        int error_number = errno;
        return std::string(error_number == ENOENT ? "FUSE is not loaded"
                                                  : "this user may not open /dev/fuse") +
               " (/dev/fuse: " + std::strerror(error_number) + ")";
    }
    close(fd);
    return "";
}

}  // namespace testing_board
