// SPDX-License-Identifier: MIT
// simboard: a simulated GPIO and I2C board for running gpio_demo without hardware.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/runner.h"
#include "board/scenario.h"

namespace {

constexpr const char* kUsage =
    "Usage: simboard run [--scenario FILE] [--log FILE] [--vcd FILE] [--clock real|virtual]\n"
    "                    [--control SOCKET] [--view] [--view-port PORT] [--view-wait]\n"
    "                    [--view-speed FACTOR] -- COMMAND [ARG...]\n"
    "       simboard check FILE\n"
    "       simboard control SOCKET COMMAND...\n"
    "\n"
    "run      serve /sys/class/gpio and /dev/i2c-0 in a private mount namespace and run\n"
    "         COMMAND there; its exit status is simboard's\n"
    "         --view serves a live page of the board on 127.0.0.1 (address printed) until\n"
    "         Ctrl-C, with the virtual clock paced to real time at FACTOR (0.1-100, 1 by\n"
    "         default); --view-wait starts COMMAND once the page is open\n"
    "check    parse a scenario file and report its first problem\n"
    "control  send one command to a running board (line N press, line N level 1, ...)\n";

int usage_error(const char* message) {
    std::fprintf(stderr, "simboard: %s\n%s", message, kUsage);
    return 2;
}

int run(int argc, char** argv) {
    simboard::RunOptions options;
    int i = 2;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        std::string* target = nullptr;
        std::string port;
        if (arg == "--view") {
            options.view = true;
            continue;
        }
        if (arg == "--view-wait") {
            options.view = true;
            options.view_wait = true;
            continue;
        }
        if (arg == "--view-speed") {
            if (i + 1 >= argc) {
                return usage_error("option '--view-speed' needs a value");
            }
            std::string factor = argv[++i];
            char* end = nullptr;
            double value = std::strtod(factor.c_str(), &end);
            if (factor.empty() || *end != '\0' || !(value >= 0.1 && value <= 100)) {
                return usage_error("--view-speed takes a factor from 0.1 to 100");
            }
            options.view = true;
            options.view_speed = value;
            continue;
        }
        if (arg == "--view-port") {
            if (i + 1 >= argc) {
                return usage_error("option '--view-port' needs a value");
            }
            port = argv[++i];
            char* end = nullptr;
            long value = std::strtol(port.c_str(), &end, 10);
            if (port.empty() || *end != '\0' || value < 0 || value > 65535) {
                return usage_error("--view-port takes a port number 0-65535");
            }
            options.view = true;
            options.view_port = static_cast<int>(value);
            continue;
        }
        if (arg == "--scenario") {
            target = &options.scenario_path;
        } else if (arg == "--log") {
            target = &options.log_path;
        } else if (arg == "--vcd") {
            target = &options.vcd_path;
        } else if (arg == "--clock") {
            target = &options.clock_mode;
        } else if (arg == "--control") {
            target = &options.control_path;
        } else {
            std::string message = "unknown option '" + arg + "'";
            return usage_error(message.c_str());
        }
        if (i + 1 >= argc) {
            std::string message = "option '" + arg + "' needs a value";
            return usage_error(message.c_str());
        }
        *target = argv[++i];
    }
    for (; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.command.empty()) {
        return usage_error("no command to run (put it after --)");
    }
    return simboard::run_board(options);
}

int check(int argc, char** argv) {
    if (argc != 3) {
        return usage_error("check takes one scenario file");
    }
    std::string error;
    if (!simboard::load_scenario(argv[2], error)) {
        std::fprintf(stderr, "simboard: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int control(int argc, char** argv) {
    if (argc < 4) {
        return usage_error("control takes a socket and a command");
    }
    std::string command;
    for (int i = 3; i < argc; ++i) {
        command += (i > 3 ? " " : "") + std::string(argv[i]);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[2]) >= sizeof(address.sun_path)) {
        return usage_error("socket path too long");
    }
    std::memcpy(address.sun_path, argv[2], std::strlen(argv[2]) + 1);  // length checked above
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "simboard: cannot reach the board at %s: %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    command.push_back('\n');
    if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        std::fprintf(stderr, "simboard: cannot send to %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::string answer;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        answer.push_back(c);
    }
    close(fd);
    std::printf("%s\n", answer.c_str());
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage_error("no subcommand");
    }
    std::string subcommand = argv[1];
    if (subcommand == "run") {
        return run(argc, argv);
    }
    if (subcommand == "check") {
        return check(argc, argv);
    }
    if (subcommand == "control") {
        return control(argc, argv);
    }
    if (subcommand == "--help" || subcommand == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string message = "unknown subcommand '" + subcommand + "'";
    return usage_error(message.c_str());
}
