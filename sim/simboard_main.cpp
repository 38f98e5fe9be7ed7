// SPDX-License-Identifier: MIT
// simboard: a simulated GPIO and I2C board for running gpio_demo without hardware.
#include <getopt.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/scenario.h"
#include "run/run_board.h"

namespace {

// Turns the command line into one of three actions: running a command on a simulated board,
// checking a scenario file, or sending one line to a running board. main scans the global options
// up to the first plain word and gives the words after it to run, check or control, which scan
// them again through Options. Both scans use getopt's process-wide optind and optarg, so an
// option's value has to be taken before the next call and the remaining words before another scan
// begins. Status 2 stands for a wrong command line; check and control use 1 for a failure.
constexpr const char* kRunUsage =
    "Usage: simboard run [OPTION...] -- COMMAND [ARG...]\n"
    "Serve /sys/class/gpio and /dev/i2c-0 (/dev/i2c-N for a scenario's [i2c] bus = N) in a\n"
    "private mount namespace and run COMMAND there; its exit status is simboard's.\n"
    "\n"
    "  --scenario=FILE       the board, its models, faults and events (docs/scenario.md)\n"
    "  --log=FILE            write every operation the board sees as JSON lines\n"
    "  --vcd=FILE            write every line's waveform as a value change dump\n"
    "  --clock=real|virtual  the command's sleeps and clock reads: the system's, or a\n"
    "                        shared virtual clock (default: the scenario's, else real)\n"
    "  --shell=real|served   the command's value, export and unexport writes through\n"
    "                        system(): the system's shell, or served in the program\n"
    "                        itself as dash does them (needs --clock=virtual; default real)\n"
    "  --cpu=N               run the board and the command on CPU N only\n"
    "  --control=SOCKET      take input for the models from 'simboard control SOCKET'\n"
    "  --control-mode=MODE   the socket's permissions, in octal (default 600: this user\n"
    "                        alone may drive the board)\n"
    "  --view                serve a live page of the board on 127.0.0.1 (address printed)\n"
    "                        until Ctrl-C, the virtual clock paced to real time\n"
    "  --view-port=PORT      the same, on PORT\n"
    "  --view-wait           the same, and start COMMAND once the page is open\n"
    "  --view-speed=FACTOR   the same, with board time at FACTOR times real time at first\n"
    "                        (0.1 to 100; default 1)\n"
    "  -h, --help            print this help and exit\n";

constexpr const char* kCheckUsage =
    "Usage: simboard check FILE\n"
    "Parse a scenario file and report its first problem; exit status 0 when it has none.\n"
    "\n"
    "  -h, --help            print this help and exit\n";

constexpr const char* kControlUsage =
    "Usage: simboard control SOCKET COMMAND...\n"
    "Send one command to a board started with --control=SOCKET and print its answer\n"
    "(line N press, line N release, line N level 1, line N turn right 3, ...); exit status 0\n"
    "when the board answers ok.\n"
    "\n"
    "  -h, --help            print this help and exit\n";

constexpr const char* kMainUsage =
    "Usage: simboard run [OPTION...] -- COMMAND [ARG...]\n"
    "       simboard check FILE\n"
    "       simboard control SOCKET COMMAND...\n"
    "       simboard --help | --version\n"
    "\n"
    "A simulated GPIO and I2C board: the real program runs unchanged on it.\n"
    "\n"
    "  run      serve /sys/class/gpio and /dev/i2c-0 and run COMMAND there\n"
    "  check    parse a scenario file and report its first problem\n"
    "  control  send one command to a running board\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "'simboard COMMAND --help' gives a command's options.\n";

// The command's usage after a complaint; status 2.
int usage_error(const std::string& message, const char* usage) {
    std::fprintf(stderr, "simboard: %s\n%s", message.c_str(), usage);
    return 2;
}

// Help that was asked for is a result, so it goes to standard output with status 0; usage_error
// sends the same text to standard error.
int print_usage(const char* usage) {
    std::fputs(usage, stdout);
    return 0;
}

// getopt_long over the words after the command, which names the complaints
// ("simboard run: unrecognized option '--x'"). Options stop at the first word that is none,
// and after "--", so that the command's own options stay its own. Returns each option's
// value, or '?' (complaint printed) or -1 at the end.
class Options {
  public:
    // `argc` and `argv` hold only the words after the command, with no program name in front, so
    // one is put there.
    Options(const char* command, int argc, char** argv, const option* options)
        : name_(std::string("simboard ") + command), options_(options) {
        // getopt_long prints words_[0] in front of its complaints. The pointer leads into name_'s
        // own buffer, so an Options object has to stay where it was built.
        words_.push_back(name_.data());
        for (int i = 0; i < argc; ++i) {
            words_.push_back(argv[i]);
        }
        // argv arrays end with a null pointer. It is stored but not counted, which is why next()
        // passes the size less one and rest() stops one short.
        words_.push_back(nullptr);
        // Zero makes getopt reset its hidden state too, which main's own scan has already used on
        // another array.
        optind = 0;  // a fresh scan
    }
    // Each call moves optind on. After the -1 it is the index of the first word left: for `run --
    // prog -x`, words_ is name, "--", "prog", "-x", null, optind ends at 2, and rest() gives
    // "prog" and "-x".
    int next() {
        return getopt_long(static_cast<int>(words_.size()) - 1, words_.data(), "+h", options_,
                           nullptr);
    }
    // The words after the options.
    std::vector<char*> rest() const { return {words_.begin() + optind, words_.end() - 1}; }

  private:
    std::string name_;
    // Only the pointer is kept, so the table must outlive the parser; the callers use static
    // tables.
    const option* options_;
    // The words themselves are not copied: they stay the strings of main's argv.
    std::vector<char*> words_;
};

// A file option's value: a name. Empty, or the "--" that ends simboard's options (as in
// "--log -- COMMAND", where the name was forgotten), is refused.
bool take_file(const char* option_name, std::string& path, std::string& complaint) {
    // A required argument is whatever word comes next, so getopt_long hands over even "--" as the
    // value, and the end of the options would be lost without notice.
    if (optarg[0] == '\0' || std::strcmp(optarg, "--") == 0) {
        complaint = std::string("--") + option_name + " takes a file name" +
                    (optarg[0] == '\0' ? ", not an empty one" : ", not \"--\"");
        return false;
    }
    // Set only on success; a refused value leaves `path` as it was.
    path = optarg;
    return true;
}

// The values start above any character code, so they cannot collide with the 'h' and '?' that
// next() also returns.
enum RunOption {
    kScenario = 256,
    kLog,
    kVcd,
    kClock,
    kShell,
    kCpu,
    kControl,
    kControlMode,
    kView,
    kViewPort,
    kViewWait,
    kViewSpeed
};

// The options only fill in RunOptions, a repeated one overwriting the earlier value. Nothing is
// started until all of them have been read and a command was found, so a complaint leaves no board
// behind.
int run(int argc, char** argv) {
    // The null third field makes getopt_long return the fourth one. Names may be shortened while
    // they stay unambiguous, and an exact match wins, so --view is not confused with --view-port.
    static const option kOptions[] = {
        {"scenario", required_argument, nullptr, kScenario},
        {"log", required_argument, nullptr, kLog},
        {"vcd", required_argument, nullptr, kVcd},
        {"clock", required_argument, nullptr, kClock},
        {"shell", required_argument, nullptr, kShell},
        {"cpu", required_argument, nullptr, kCpu},
        {"control", required_argument, nullptr, kControl},
        {"control-mode", required_argument, nullptr, kControlMode},
        {"view", no_argument, nullptr, kView},
        {"view-port", required_argument, nullptr, kViewPort},
        {"view-wait", no_argument, nullptr, kViewWait},
        {"view-speed", required_argument, nullptr, kViewSpeed},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    simboard::RunOptions options;
    std::string complaint;
    Options parser("run", argc, argv, kOptions);
    for (int option = parser.next(); option != -1; option = parser.next()) {
        switch (option) {
            case kScenario:
                if (!take_file("scenario", options.scenario_path, complaint)) {
                    return usage_error(complaint, kRunUsage);
                }
                break;
            case kLog:
                if (!take_file("log", options.log_path, complaint)) {
                    return usage_error(complaint, kRunUsage);
                }
                break;
            case kVcd:
                if (!take_file("vcd", options.vcd_path, complaint)) {
                    return usage_error(complaint, kRunUsage);
                }
                break;
            case kClock:
                options.clock_mode = optarg;
                // The value is already stored, but a wrong one never reaches the board because
                // this returns. Without the option, the mode stays as RunOptions sets it up.
                if (options.clock_mode != "real" && options.clock_mode != "virtual") {
                    return usage_error(
                        "--clock takes \"real\" or \"virtual\", not \"" + options.clock_mode + "\"",
                        kRunUsage);
                }
                break;
            case kShell:
                options.shell_mode = optarg;
                if (options.shell_mode != "real" && options.shell_mode != "served") {
                    return usage_error(
                        "--shell takes \"real\" or \"served\", not \"" + options.shell_mode + "\"",
                        kRunUsage);
                }
                break;
            case kCpu: {
                char* end = nullptr;
                // strtol reports overflow through errno and leaves it alone on success, so an old
                // value would look like a failure.
                errno = 0;
                long cpu = std::strtol(optarg, &end, 10);
                // An empty value needs its own test, since strtol then stops at once on the
                // terminator and `*end` looks fine. "3x" is caught by `*end`, "-1" by the sign.
                // The upper bound is the size of a cpu_set_t and also makes the cast to int below
                // lossless.
                if (*optarg == '\0' || *end != '\0' || errno != 0 || cpu < 0 ||
                    cpu >= CPU_SETSIZE) {
                    return usage_error("--cpu takes a CPU number 0-" +
                                           std::to_string(CPU_SETSIZE - 1) + ", not \"" + optarg +
                                           "\"",
                                       kRunUsage);
                }
                options.cpu = static_cast<int>(cpu);
                break;
            }
            case kControl:
                if (!take_file("control", options.control_path, complaint)) {
                    return usage_error(complaint, kRunUsage);
                }
                break;
            case kControlMode: {
                char* end = nullptr;
                errno = 0;
                // Base 8, as chmod reads it: "660" gives 0660, which is 432 in decimal, while
                // "689" stops at the 8 and is refused.
                unsigned long mode = std::strtoul(optarg, &end, 8);
                // strtoul accepts a sign and negates the result, so "-0" or "+660" would pass the
                // range test; the first character is therefore looked at as well.
                if (*optarg == '\0' || *end != '\0' || errno != 0 || mode > 0777 ||
                    optarg[0] == '-' || optarg[0] == '+') {
                    return usage_error(std::string("--control-mode takes permissions 0-777 in "
                                                   "octal, such as 660, not \"") +
                                           optarg + "\"",
                                       kRunUsage);
                }
                options.control_mode = static_cast<unsigned>(mode);
                break;
            }
            case kView:
                options.view = true;
                break;
            case kViewPort: {
                char* end = nullptr;
                errno = 0;
                long port = std::strtol(optarg, &end, 10);
                // Port 0 is accepted too: it is the number with which bind is asked for any free
                // port.
                if (*optarg == '\0' || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
                    return usage_error("--view-port takes a port number 0-65535", kRunUsage);
                }
                // Each of the --view-... options implies --view, so giving one of them alone is
                // enough.
                options.view = true;
                options.view_port = static_cast<int>(port);
                break;
            }
            case kViewWait:
                options.view = true;
                options.view_wait = true;
                break;
            case kViewSpeed: {
                char* end = nullptr;
                double speed = std::strtod(optarg, &end);
                // Written as a negated range so that "nan", which strtod accepts and which fails
                // every comparison, is refused. An overflow such as "1e999" becomes infinity and
                // falls outside the range, so errno is not needed here.
                if (*optarg == '\0' || *end != '\0' || !(speed >= 0.1 && speed <= 100)) {
                    return usage_error("--view-speed takes a factor from 0.1 to 100", kRunUsage);
                }
                options.view = true;
                options.view_speed = speed;
                break;
            }
            case 'h':
                return print_usage(kRunUsage);
            // This is '?': getopt_long has already printed what was wrong, and only the usage is
            // added.
            default:
                std::fputs(kRunUsage, stderr);
                return 2;
        }
    }
    // What is left is the command with its own options, untouched because the scan stopped before
    // them.
    for (char* word : parser.rest()) {
        options.command.emplace_back(word);
    }
    // Reached for `simboard run --view` and for `simboard run --` alike.
    if (options.command.empty()) {
        return usage_error("no command to run (put it after --)", kRunUsage);
    }
    // The result becomes the process's exit status through main.
    return simboard::run_board(options);
}

// Parses the options of a command that has only --help; returns -1 to go on, else the
// status to leave with. `words` receives the rest.
int help_only(const char* command, const char* usage, int argc, char** argv,
              std::vector<char*>& words) {
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options parser(command, argc, argv, kOptions);
    // The body leaves on its first pass: the table knows only --help, so an option is either 'h'
    // or one that getopt_long has complained about.
    for (int option = parser.next(); option != -1; option = parser.next()) {
        if (option == 'h') {
            return print_usage(usage);
        }
        std::fputs(usage, stderr);
        return 2;
    }
    // `words` is filled only on this path; after a status of 0 or 2 it is still as the caller
    // passed it.
    words = parser.rest();
    return -1;
}

// Status 0 for a scenario that loads, 1 with the loader's message for one that does not, and 2 for
// wrong arguments.
int check(int argc, char** argv) {
    std::vector<char*> words;
    if (int status = help_only("check", kCheckUsage, argc, argv, words); status >= 0) {
        return status;
    }
    if (words.size() != 1) {
        return usage_error("check takes one scenario file", kCheckUsage);
    }
    std::string error;
    // Only success or failure counts here; the loaded scenario is dropped.
    if (!simboard::load_scenario(words[0], error)) {
        std::fprintf(stderr, "simboard: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// One connection carries one command line out and one answer line back.
int control(int argc, char** argv) {
    std::vector<char*> words;
    if (int status = help_only("control", kControlUsage, argc, argv, words); status >= 0) {
        return status;
    }
    // The socket and at least one word of the command.
    if (words.size() < 2) {
        return usage_error("control takes a socket and a command", kControlUsage);
    }
    const char* socket_path = words[0];
    std::string command;
    for (size_t i = 1; i < words.size(); ++i) {
        command += (i > 1 ? " " : "") + std::string(words[i]);
    }
    // The newline appended below is what ends a command. One inside it would send two lines, while
    // only one answer is read.
    if (command.find('\n') != std::string::npos) {
        return usage_error("a command is one line", kControlUsage);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` keeps a byte for the terminator: with Linux's 108-byte sun_path, the longest path is
    // 107 characters.
    if (std::strlen(socket_path) >= sizeof(address.sun_path)) {
        return usage_error("socket path too long", kControlUsage);
    }
    std::memcpy(address.sun_path, socket_path, std::strlen(socket_path) + 1);  // checked above
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect is tried only when there is a socket, so errno belongs to whichever of the two calls
    // failed.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "simboard: cannot reach the board at %s: %s\n", socket_path,
                     std::strerror(errno));
        return 1;
    }
    command.push_back('\n');
    // A partial write counts as a failure, as the board would be left with a command that has no
    // end.
    if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        std::fprintf(stderr, "simboard: cannot send to %s: %s\n", socket_path,
                     std::strerror(errno));
        return 1;
    }
    std::string answer;
    char c = 0;
    // One byte at a time, so that reading stops right at the newline and does not depend on the
    // board closing the connection. An end of stream or an error also stops it, with whatever has
    // arrived.
    while (read(fd, &c, 1) == 1 && c != '\n') {
        answer.push_back(c);
    }
    close(fd);
    std::printf("%s\n", answer.c_str());
    // A prefix test: rfind from position 0 can match only there. An empty answer, from a board
    // that hung up, gives status 1.
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace

// The leading "+" in the option string stops the scan at the first plain word, so in `simboard run
// --help` the --help is left for run.
int main(int argc, char** argv) {
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    for (int option = getopt_long(argc, argv, "+hV", kOptions, nullptr); option != -1;
         option = getopt_long(argc, argv, "+hV", kOptions, nullptr)) {
        switch (option) {
            case 'h':
                return print_usage(kMainUsage);
            case 'V':
                std::printf("simboard %s\n", SIMBOARD_VERSION);
                return 0;
            default:
                std::fputs(kMainUsage, stderr);
                return 2;
        }
    }
    // optind is now the index of the command word, or argc when there is none.
    if (optind >= argc) {
        return usage_error("no command (run, check or control)", kMainUsage);
    }
    std::string command = argv[optind];
    // For `simboard run --view -- prog`, argc is 5 and optind 1, so three words are passed on,
    // beginning with "--view".
    int rest_count = argc - optind - 1;
    char** rest = argv + optind + 1;
    if (command == "run") {
        return run(rest_count, rest);
    }
    if (command == "check") {
        return check(rest_count, rest);
    }
    if (command == "control") {
        return control(rest_count, rest);
    }
    return usage_error("unknown command '" + command + "'", kMainUsage);
}
