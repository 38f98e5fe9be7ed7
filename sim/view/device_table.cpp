// SPDX-License-Identifier: MIT
// The module a gpio_demo command tests, as the command's own program lists it.
#include "device_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "exec_words.h"

// Asks a gpio_demo program about itself by running it as a child process and reading the JSON it
// prints. listed_device checks the program's name, builds the argument list and picks the device
// out of the answer; listing_of runs the child under a time and a size limit. Failures in
// listing_of come back as an empty string, which is not valid JSON, so they end as null like an
// unsuitable listing.
extern char** environ;

namespace simboard {

namespace {

constexpr auto kPatience = std::chrono::seconds(2);
constexpr std::size_t kMaxListing = 64 * 1024;

// The program's standard output, or "" when it cannot be started, fails or overruns.
std::string listing_of(std::vector<std::string> words) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = exec_words::pointers(words);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or read would never report the end of the
    // output.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return "";
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool overran = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{pipe_fds[0], POLLIN, 0};
        // The deadline is fixed once, so neither signals nor a slow trickle of output extend it.
        // With no time left, `ready` is 0 and the count becomes -1, which ends the loop as an
        // overrun.
        const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char chunk[4096];
        const ssize_t count = ready > 0 ? read(pipe_fds[0], chunk, sizeof chunk) : -1;
        if (count == 0) {
            break;
        }
        if (count < 0 || text.size() + static_cast<std::size_t>(count) > kMaxListing) {
            overran = true;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(count));
    }
    close(pipe_fds[0]);
    if (overran) {
        // Killed before the wait, which could otherwise last as long as the child does.
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return !overran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace

nlohmann::json listed_device(const std::vector<std::string>& command) {
    if (command.empty()) {
        return nullptr;
    }
    const std::string_view program = command.front();
    // "/opt/gpio_demo" is compared from after its last slash; a name without one is compared
    // whole.
    const std::size_t slash = program.rfind('/');
    if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != "gpio_demo") {
        return nullptr;
    }
    std::vector<std::string> words{command.front(), "--list", "--json"};
    words.insert(words.end(), command.begin() + 1, command.end());
    // With exceptions turned off, bad text gives a discarded value, which is no object and fails
    // the next test.
    const nlohmann::json table = nlohmann::json::parse(listing_of(words), nullptr, false);
    if (!table.is_object() || !table.contains("devices") || !table["devices"].is_array() ||
        table["devices"].size() != 1) {
        return nullptr;
    }
    return table["devices"][0];
}

}  // namespace simboard
