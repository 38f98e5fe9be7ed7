// SPDX-License-Identifier: MIT
// The shell runner of the sysfs way's echo commands.
#include "gpio_common_shell.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "gpio_common.h"

// Unlike system(), the program does not ignore SIGINT and SIGQUIT meanwhile: the terminal
// sends them to the shell and to the program alike, and one ignored while the shell ends
// would be lost, so that Ctrl-C would not stop the routine. A shell that died of one of them
// ends the program the same way (a stop point follows).
int gpio_run_shell(const char* command) {
    char shell_name[] = "sh";
    char option[] = "-c";
    char* argv[] = {shell_name, option, const_cast<char*>(command), nullptr};
    pid_t child = 0;
    int status = 127 << 8;  // a shell that cannot be started, as system() reports it
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
        gpio_request_stop(WTERMSIG(status));
    }
    gpio_stop_point();
    return status;
}
