// SPDX-License-Identifier: MIT
// gpio_demo's main on any argument vector. src/gpio_demo.cpp is compiled in with main
// renamed; the sensor routines and the checks below only record which one ran with which
// lines, the lines' records are empty (every step succeeded), and the three-second pause
// returns at once. Whatever the words, the exit status is 0 exactly when a routine, the
// list or a check ran, else 2; the routine or check is the one the last -s names, on the
// lines of the last --lines or else the table's.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "exec_words.h"
#include "fuzz_support.h"
#include "gpio_common.h"
#include "kavrel_sensor_cases.h"

int gpio_demo_main(int argc, char** argv);

namespace {

struct RoutineCall {
    std::string routine;
    std::vector<int> lines;
};

// One line a check looked at, with its role and direction.
struct LineCheck {
    int line;
    std::string role;
    DIRECTION direction;
    bool operator==(const LineCheck&) const = default;
};

std::optional<RoutineCall> routine_called;
std::vector<LineCheck> lines_checked;
int converter_checks = 0;
int converter_bus = -1;
std::vector<unsigned int> pauses;
thread_local bool main_running = false;

void record(const char* routine, std::vector<int> lines) {
    fuzzing::check(!routine_called.has_value(), "a second routine ran");
    routine_called = RoutineCall{routine, std::move(lines)};
}

// Which routine each device name runs, with its lines, in the order names are tried; the
// roles --check gives the lines, and the direction each is checked for (IN or OUT): the
// product's own table, as --list --json gives it.
struct Row {
    std::string name;
    std::string routine;
    std::vector<int> lines;
    std::vector<std::string> roles;
    std::vector<DIRECTION> directions;
};

std::string run_main(std::vector<std::string> words);

const std::vector<Row>& dispatch_table() {
    static const std::vector<Row> table = [] {
        std::vector<Row> rows;
        const nlohmann::json listed =
            nlohmann::json::parse(run_main({"gpio_demo", "--list", "--json"}), nullptr, false);
        fuzzing::check(listed.is_object() && listed.contains("devices"),
                       "--list --json gave no table");
        for (const nlohmann::json& device : listed["devices"]) {
            if (device.at("kind") == "i2c") {
                continue;  // the converter has no routine of the table: --check only
            }
            Row row{device.at("name"), device.at("routine"), {}, {}, {}};
            for (const nlohmann::json& line : device.at("lines")) {
                row.lines.push_back(line.at("number"));
                row.roles.push_back(line.at("role"));
                row.directions.push_back(line.at("direction") == "out" ? OUT : IN);
            }
            rows.push_back(std::move(row));
        }
        fuzzing::check(rows.size() == 29, "--list --json lists " + std::to_string(rows.size()) +
                                              " devices with routines, not 29");
        return rows;
    }();
    return table;
}

// How getopt_long with "s:" and the long options lines (with an argument), list and check
// reads the words (GNU order: words that are not options are stepped over, "--" ends the
// options, a long option may be cut to a prefix that names one option): the device name of
// the last -s, the lines of the last --lines, or a usage error.
struct Parsed {
    bool usage_error = false;
    std::string device_name;
    std::vector<std::string> arguments;  // of every -s taken, in order
    bool lines_given = false;
    std::vector<int> lines;
    std::vector<std::string> names;  // a line given by name, by its place; "" for a number
    std::string interface;           // of the last --interface
    bool chip_given = false;
    std::string chip;  // of the last --chip
    int i2c_bus = -1;  // of the last --i2c-bus; -1 when not given
    bool list = false;
    bool check = false;
    bool json = false;
    bool help = false;
    bool version = false;
};

// One to three different decimal numbers up to 2147483647, or names (texts that start with
// no digit), separated by commas.
bool lines_of(const std::string& text, std::vector<int>& lines, std::vector<std::string>& names) {
    lines.clear();
    names.clear();
    size_t at = 0;
    for (;;) {
        if (lines.size() == 3) {
            return false;
        }
        size_t end = at;
        if (at < text.size() && (text[at] < '0' || text[at] > '9')) {
            end = std::min(text.find(',', at), text.size());
            if (end == at) {
                return false;
            }
            names.push_back(text.substr(at, end - at));
            lines.push_back(-1 - static_cast<int>(lines.size()));  // a place no number takes
        } else {
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                ++end;
            }
            if (end == at) {
                return false;
            }
            const std::string digits = text.substr(at, end - at);
            const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
            if (digits.size() - first > 10 || std::stoll(digits.substr(first)) > 2147483647) {
                return false;
            }
            const int line = static_cast<int>(std::stoll(digits.substr(first)));
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) {
                return false;  // a line given twice
            }
            lines.push_back(line);
            names.emplace_back();
        }
        if (end == text.size()) {
            return true;
        }
        if (text[end] != ',') {
            return false;
        }
        at = end + 1;
    }
}

// With `through`, the words are read on past a usage error, as getopt reads them for
// --list --json, which keeps the option lines off standard output wherever it stands.
Parsed parse_like_getopt(const std::vector<std::string>& words, bool through = false) {
    static const std::vector<std::string> kLong = {
        "lines", "list", "check", "json", "help", "version", "interface", "chip", "i2c-bus"};
    Parsed parsed;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            continue;
        }
        if (word[1] == '-') {
            const size_t equals = word.find('=');
            const std::string name =
                word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            std::vector<std::string> matches;
            for (const std::string& candidate : kLong) {
                if (candidate == name) {
                    matches = {candidate};
                    break;
                }
                if (candidate.compare(0, name.size(), name) == 0) {
                    matches.push_back(candidate);
                }
            }
            if (matches.size() != 1) {
                parsed.usage_error = true;
                if (!through) {
                    return parsed;
                }
                continue;
            }
            const bool takes_argument = matches[0] == "lines" || matches[0] == "interface" ||
                                        matches[0] == "chip" || matches[0] == "i2c-bus";
            if (!takes_argument) {
                if (equals != std::string::npos) {
                    parsed.usage_error = true;
                    if (!through) {
                        return parsed;
                    }
                    continue;
                }
                (matches[0] == "list"    ? parsed.list
                 : matches[0] == "check" ? parsed.check
                 : matches[0] == "json"  ? parsed.json
                 : matches[0] == "help"  ? parsed.help
                                         : parsed.version) = true;
                continue;
            }
            std::string argument;
            if (equals != std::string::npos) {
                argument = word.substr(equals + 1);
            } else if (i + 1 < words.size()) {
                argument = words[++i];
            } else {
                parsed.usage_error = true;
                return parsed;
            }
            if (matches[0] == "interface") {
                parsed.interface = argument;
                continue;
            }
            if (matches[0] == "i2c-bus") {
                // Decimal digits up to i2c-dev's last minor, 1048575; refused at once otherwise.
                long long bus = argument.empty() ? -1 : 0;
                for (const char digit : argument) {
                    bus = digit < '0' || digit > '9' || bus < 0
                              ? -1
                              : std::min<long long>(bus * 10 + (digit - '0'), 1LL << 40);
                }
                if (bus < 0 || bus > 1048575) {
                    parsed.usage_error = true;
                    if (!through) {
                        return parsed;
                    }
                    continue;
                }
                parsed.i2c_bus = static_cast<int>(bus);
                continue;
            }
            if (matches[0] == "chip") {
                parsed.chip_given = true;
                parsed.chip = argument;
                if (argument.empty()) {
                    parsed.usage_error = true;  // an empty name is refused at once
                    if (!through) {
                        return parsed;
                    }
                }
                continue;
            }
            parsed.lines_given = true;
            if (!lines_of(argument, parsed.lines, parsed.names)) {
                parsed.usage_error = true;
                if (!through) {
                    return parsed;
                }
            }
            continue;
        }
        for (size_t j = 1; j < word.size(); ++j) {
            if (word[j] == 'h') {
                parsed.help = true;
                continue;
            }
            if (word[j] != 's') {
                parsed.usage_error = true;
                if (!through) {
                    return parsed;
                }
                continue;
            }
            if (j + 1 < word.size()) {
                parsed.device_name = word.substr(j + 1);
            } else if (i + 1 < words.size()) {
                parsed.device_name = words[++i];
            } else {
                parsed.usage_error = true;
                return parsed;
            }
            parsed.arguments.push_back(parsed.device_name);
            break;
        }
    }
    return parsed;
}

constexpr std::string_view kUsage =
    "Usage: gpio_demo [Options]\n\nOptions:\n-s devicename, device name list includes "
    "flame/relay/pushbotton/shock/minireed/reed/buzzer/passivebuzzer/twocolor/littletwocolor/"
    "sevencolor/laseremit/threecolor/threecolorsmd/tiltswitch/touch/photoresistor/ballswitch/"
    "lightcup/iremit/sound/tap/lightblock\n"
    "--lines A[,B[,C]], the module's lines in the kernel's numbering, in the order --list gives "
    "them, instead of 79,82,81\n"
    "--list, every device name with its kind, its lines and their roles\n"
    "--list --json, the same as JSON; with -s devicename (and --lines), that device on its "
    "lines\n"
    "--check, with -s devicename (or -s pcf8591): checks the module's lines (or the converter "
    "on /dev/i2c-0) without running the test\n"
    "--i2c-bus N, with --check -s pcf8591: the converter on /dev/i2c-N instead (on a Raspberry "
    "Pi the header's I2C is bus 1)\n"
    "--interface sysfs|chardev, how the lines are reached: /sys/class/gpio, or the GPIO "
    "character device (the default where there is no /sys/class/gpio)\n"
    "--chip NAME|PATH, with the character device: the chip (gpiochip0), whose offsets or line "
    "names --lines gives\n"

    "-h, --help, this text; --version, the program's version\n";

// What the run does once the words are read.
enum class Outcome {
    help,
    version,
    usage_error,
    list,
    json_list,
    line_check,
    converter_check,
    routine,
    no_routine
};

// Everything main prints, the routines, the checks and the list itself printing nothing
// here; `list` is what the list prints (as JSON, all that is printed).
std::string expected_output(const Parsed& parsed, Outcome outcome, const std::string& list,
                            bool quiet, const std::string& version) {
    if (outcome == Outcome::json_list) {
        return list;
    }
    if (outcome == Outcome::help) {
        return std::string(kUsage);
    }
    if (outcome == Outcome::version) {
        return version;
    }
    std::string out;
    for (const std::string& argument : quiet ? std::vector<std::string>{} : parsed.arguments) {
        out.append("optarg is ").append(argument).append(", kavrel_case: ").append(argument);
        out.append(" \n");
    }
    switch (outcome) {
        case Outcome::help:
        case Outcome::version:
        case Outcome::usage_error:
            return out += kUsage;
        case Outcome::list:
        case Outcome::json_list:
            return out += list;
        case Outcome::line_check:
        case Outcome::converter_check:
            return out;
        case Outcome::routine:
            return out += "test the device begins in 3 seconds.\n";
        case Outcome::no_routine:
            break;
    }
    out += "test the device begins in 3 seconds.\n";
    out += "there is no options. \n";
    out += kUsage;
    return out;
}

bool has_name(const Parsed& parsed) {
    for (const std::string& name : parsed.names) {
        if (!name.empty()) {
            return true;
        }
    }
    return false;
}

// The chip here names its lines "GPIO" and the offset ("GPIO17" is offset 17); no other.
int offset_of_name(const std::string& name) {
    if (name.size() < 5 || name.size() > 9 || name.compare(0, 4, "GPIO") != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos ||
        (name[4] == '0' && name.size() > 5)) {
        return -1;
    }
    return std::stoi(name.substr(4));
}

// What the words make main do, and the row of the device they name (or nullptr). `whole` is
// the words read through to their end: help or version anywhere is all that is done.
Outcome outcome_of(const Parsed& parsed, const Parsed& whole, const Row*& row) {
    row = nullptr;
    if (whole.help) {
        return Outcome::help;
    }
    if (whole.version) {
        return Outcome::version;
    }
    if (parsed.usage_error) {
        return Outcome::usage_error;
    }
    if (parsed.json && !parsed.list) {
        return Outcome::usage_error;
    }
    if (parsed.i2c_bus >= 0 && (!parsed.check || parsed.list || parsed.device_name != "pcf8591")) {
        return Outcome::usage_error;  // the bus is the converter check's alone
    }
    if (parsed.list && !parsed.json) {
        return Outcome::list;
    }
    for (const Row& candidate : dispatch_table()) {
        if (candidate.name == parsed.device_name) {
            row = &candidate;
            break;
        }
    }
    if (row != nullptr && parsed.lines_given && parsed.lines.size() != row->lines.size()) {
        return Outcome::usage_error;
    }
    // A routine, a check of its lines and names to look up choose the interface first.
    if (parsed.list ? parsed.lines_given && has_name(parsed) && row != nullptr : row != nullptr) {
        if (!parsed.interface.empty() && parsed.interface != "sysfs" &&
            parsed.interface != "chardev") {
            return Outcome::usage_error;
        }
        const std::string node = parsed.chip.find('/') != std::string::npos ? parsed.chip
                                 : parsed.chip.empty()                      ? "/dev/gpiochip0"
                                                                            : "/dev/" + parsed.chip;
        const bool chardev = parsed.interface == "chardev" ||
                             (parsed.interface.empty() && access("/sys/class/gpio", F_OK) != 0 &&
                              access(node.c_str(), F_OK) == 0);
        if (!chardev && (parsed.chip_given || has_name(parsed))) {
            return Outcome::usage_error;
        }
        std::vector<int> resolved;
        for (size_t i = 0; i < parsed.names.size(); ++i) {
            const int line =
                parsed.names[i].empty() ? parsed.lines[i] : offset_of_name(parsed.names[i]);
            if (line < 0 || std::find(resolved.begin(), resolved.end(), line) != resolved.end()) {
                return Outcome::usage_error;  // no such name, or a line given twice
            }
            resolved.push_back(line);
        }
    }
    if (parsed.list) {
        const bool named = !parsed.arguments.empty();
        if (!named && parsed.lines_given) {
            return Outcome::usage_error;
        }
        if (named && row == nullptr && (parsed.device_name != "pcf8591" || parsed.lines_given)) {
            return Outcome::usage_error;
        }
        return Outcome::json_list;
    }
    if (parsed.check) {
        if (parsed.device_name == "pcf8591" && !parsed.lines_given) {
            return Outcome::converter_check;
        }
        return row != nullptr ? Outcome::line_check : Outcome::usage_error;
    }
    return row != nullptr ? Outcome::routine : Outcome::no_routine;
}

}  // namespace

// The pause before the routine. libFuzzer's own threads sleep too, and keep real sleeps.
extern "C" unsigned int sleep(unsigned int seconds) {
    if (!main_running) {
        const struct timespec pause { static_cast<time_t>(seconds), 0 };
        syscall(SYS_nanosleep, &pause, nullptr);
        return 0;
    }
    pauses.push_back(seconds);
    return 0;
}

// Every step succeeded: nothing to report. A stop signal ends the fuzzer.
bool gpio_report_failures() {
    return false;
}
void gpio_request_stop(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}
void gpio_stop_point() {}
void gpio_stop_on_signals() {}  // the signals keep their default actions: they end the fuzzer
int gpio_check_line(int gpio, const char* role, DIRECTION direction) {
    lines_checked.push_back({gpio, role, direction});
    return 0;
}
int pcf8591_check(int bus) {
    ++converter_checks;
    converter_bus = bus;
    return 0;
}
int gpio_use_chardev(const char*) {
    return 0;
}
int gpio_chardev_find_line(const char* name) {
    return offset_of_name(name);
}

void kavrel_sensor_flame(int a, int b) {
    record("kavrel_sensor_flame", {a, b});
}
void kavrel_sensor_relay(int a) {
    record("kavrel_sensor_relay", {a});
}
void kavrel_sensor_pushbotton(int a) {
    record("kavrel_sensor_pushbotton", {a});
}
void kavrel_sensor_shock(int a) {
    record("kavrel_sensor_shock", {a});
}
void kavrel_sensor_minireed(int a) {
    record("kavrel_sensor_minireed", {a});
}
void kavrel_sensor_reed(int a, int b) {
    record("kavrel_sensor_reed", {a, b});
}
void kavrel_sensor_buzzer(int a) {
    record("kavrel_sensor_buzzer", {a});
}
void kavrel_sensor_passive_buzzer(int a) {
    record("kavrel_sensor_passive_buzzer", {a});
}
void kavrel_sensor_twocolor_led(int a, int b) {
    record("kavrel_sensor_twocolor_led", {a, b});
}
void kavrel_sensor_little_twocolor_led(int a, int b) {
    record("kavrel_sensor_little_twocolor_led", {a, b});
}
void kavrel_sensor_7color_flash(int a) {
    record("kavrel_sensor_7color_flash", {a});
}
void kavrel_sensor_laser_emit(int a) {
    record("kavrel_sensor_laser_emit", {a});
}
void kavrel_sensor_threecolor_led(int a, int b, int c) {
    record("kavrel_sensor_threecolor_led", {a, b, c});
}
void kavrel_sensor_threecolor_smd(int a, int b, int c) {
    record("kavrel_sensor_threecolor_smd", {a, b, c});
}
void kavrel_sensor_tilt_switch(int a) {
    record("kavrel_sensor_tilt_switch", {a});
}
void kavrel_sensor_hall_magnatic(int a) {
    record("kavrel_sensor_hall_magnatic", {a});
}
void kavrel_sensor_linear_hall(int a, int b) {
    record("kavrel_sensor_linear_hall", {a, b});
}
void kavrel_sensor_touch(int a, int b) {
    record("kavrel_sensor_touch", {a, b});
}
void kavrel_sensor_photoresistor(int a) {
    record("kavrel_sensor_photoresistor", {a});
}
void kavrel_sensor_ball_switch(int a) {
    record("kavrel_sensor_ball_switch", {a});
}
void kavrel_sensor_light_cup(int a, int b) {
    record("kavrel_sensor_light_cup", {a, b});
}
void kavrel_sensor_IRemission(int a) {
    record("kavrel_sensor_IRemission", {a});
}
void kavrel_sensor_microphone(int a, int b) {
    record("kavrel_sensor_microphone", {a, b});
}
void kavrel_sensor_tap_module(int a) {
    record("kavrel_sensor_tap_module", {a});
}
void kavrel_sensor_light_block(int a) {
    record("kavrel_sensor_light_block", {a});
}
void kavrel_sensor_tracking(int a) {
    record("kavrel_sensor_tracking", {a});
}
void kavrel_sensor_avoid(int a) {
    record("kavrel_sensor_avoid", {a});
}
void kavrel_sensor_rotary_encode(int a, int b, int c) {
    record("kavrel_sensor_rotary_encode", {a, b, c});
}
int kavrel_sensor_active_level(void (*)(int)) {
    return 0;
}
int kavrel_sensor_active_level(void (*)(int, int)) {
    return 0;
}

namespace {

int last_status = 0;

// Runs main on the words (the program name first) and returns what it printed.
std::string run_main(std::vector<std::string> words) {
    static fuzzing::Capture output;
    // getopt reorders the vector, so it gets its own copy of the pointers.
    std::vector<char*> argv = exec_words::pointers(words);
    output.clear();
    optind = 0;  // glibc: start over, as for a new process
    {
        fuzzing::Redirect to_capture(STDOUT_FILENO, output.fd());
        fuzzing::Redirect quiet_errors(STDERR_FILENO, fuzzing::null_fd());
        main_running = true;
        last_status = gpio_demo_main(static_cast<int>(words.size()), argv.data());
        main_running = false;
    }
    return output.text();
}

// What a bare --version prints: one line naming the program.
const std::string& bare_version() {
    static const std::string version = run_main({"gpio_demo", "--version"});
    return version;
}

// What a bare --list prints.
const std::string& bare_list() {
    static const std::string list = run_main({"gpio_demo", "--list"});
    return list;
}

// What --list --json prints for the device and lines the words name, asked in the plainest
// words: any order and spelling of the same options must give the same table.
std::string plain_json_list(const Parsed& parsed) {
    std::vector<std::string> words{"gpio_demo", "--list", "--json"};
    if (!parsed.arguments.empty()) {
        words.insert(words.end(), {"-s", parsed.device_name});
    }
    if (parsed.lines_given) {
        std::string lines;
        for (size_t i = 0; i < parsed.lines.size(); ++i) {
            lines += (lines.empty() ? "" : ",") +
                     (parsed.names[i].empty() ? std::to_string(parsed.lines[i]) : parsed.names[i]);
        }
        words.insert(words.end(), {"--lines", lines});
    }
    if (!parsed.interface.empty()) {
        words.insert(words.end(), {"--interface", parsed.interface});
    }
    return run_main(words);
}

}  // namespace

// The input is the argument words after the program name, each ended by a zero byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxWords = 64;
    std::vector<std::string> words{"gpio_demo"};
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start < input.size() && words.size() <= kMaxWords;) {
        const size_t end = std::min(input.find('\0', start), input.size());
        words.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    const std::vector<std::string> original = words;
    bare_list();
    fuzzing::check(bare_version().rfind("gpio_demo ", 0) == 0 && bare_version().ends_with("\n") &&
                       bare_version().find('\n') == bare_version().size() - 1,
                   "--version printed \"" + bare_version() + "\"");
    dispatch_table();  // read before the run, whose status is looked at after it

    routine_called.reset();
    lines_checked.clear();
    converter_checks = 0;
    converter_bus = -1;
    pauses.clear();
    const std::string printed = run_main(words);

    const Parsed parsed = parse_like_getopt(original);
    const Parsed through = parse_like_getopt(original, true);
    const Row* row = nullptr;
    const Outcome outcome = outcome_of(parsed, through, row);
    const bool ran = outcome == Outcome::routine;
    const int expected_status =
        outcome == Outcome::usage_error || outcome == Outcome::no_routine ? 2 : 0;
    fuzzing::check(last_status == expected_status, "exit status " + std::to_string(last_status) +
                                                       " instead of " +
                                                       std::to_string(expected_status));
    fuzzing::check(routine_called.has_value() == ran,
                   routine_called ? "a routine ran for '" + parsed.device_name + "'"
                                  : "no routine ran for '" + parsed.device_name + "'");
    std::vector<int> lines = parsed.lines_given || row == nullptr ? parsed.lines : row->lines;
    for (size_t i = 0; parsed.lines_given && i < parsed.names.size(); ++i) {
        if (!parsed.names[i].empty()) {
            lines[i] = offset_of_name(parsed.names[i]);
        }
    }
    if (ran) {
        fuzzing::check(routine_called->routine == row->routine && routine_called->lines == lines,
                       routine_called->routine + " ran for '" + parsed.device_name + "'");
    }
    std::vector<LineCheck> expected_checks;
    if (outcome == Outcome::line_check) {
        for (size_t i = 0; i < lines.size(); ++i) {
            expected_checks.push_back({lines[i], row->roles[i], row->directions[i]});
        }
    }
    fuzzing::check(lines_checked == expected_checks, "the wrong lines were checked");
    fuzzing::check(converter_checks == (outcome == Outcome::converter_check ? 1 : 0),
                   "the converter check ran " + std::to_string(converter_checks) + " times");
    fuzzing::check(
        outcome != Outcome::converter_check || converter_bus == std::max(parsed.i2c_bus, 0),
        "the converter was checked on bus " + std::to_string(converter_bus));
    const std::string list = outcome == Outcome::json_list ? plain_json_list(parsed) : bare_list();
    fuzzing::check(outcome != Outcome::json_list || list.rfind("{\"devices\":[{\"name\":", 0) == 0,
                   "--list --json printed \"" + list + "\"");
    fuzzing::check(printed == expected_output(parsed, outcome, list, through.list && through.json,
                                              bare_version()),
                   "printed \"" + printed + "\"");
    const bool paused = outcome == Outcome::routine || outcome == Outcome::no_routine;
    fuzzing::check(pauses == (paused ? std::vector<unsigned int>{3} : std::vector<unsigned int>{}),
                   "the pause is not one sleep(3) before the name is looked at");
    return 0;
}
