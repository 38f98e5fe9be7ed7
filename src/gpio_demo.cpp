// SPDX-License-Identifier: MIT
// gpio_demo: runs the test routine of one plug-in module, chosen with -s.
#include <getopt.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "gpio_common.h"
#include "gpio_common_command_line.h"
#include "iic_common_bus.h"
#include "kavrel_sensor_cases.h"

namespace {

// The header lines a module is wired to: first signal, second, third.
constexpr std::array kDefaultLines{79, 82, 81};

// Both codes are the shared GPIO ones, so main can compare the status from gpio_choose_way with
// kExitUsage directly.
constexpr int kExitFailure = kGpioExitFailure;
constexpr int kExitUsage = kGpioExitUsage;
// --check found no problem, but some finding could not be made without the run's writes.
constexpr int kExitCannotTell = 3;

// The name --check takes for the PCF8591 demo's converter, which has no GPIO line.
constexpr std::string_view kConverterName = "pcf8591";

// The kind settles a device's roles, its line directions and whether it has an active level; a new
// kind needs a case in roles, direction and kind_name.
enum class Kind { input, output, rotary };

// One device name and the routine that tests it; the routine's arity says which lines it gets.
struct Device {
    // The arity of the routine picks the constructor, which sets line_count and one of the three
    // routine pointers; the other two stay null, and run and active_level depend on that.
    constexpr Device(std::string_view device_name, Kind device_kind, void (*routine)(int),
                     const char* name_of_routine)
        : name(device_name),
          kind(device_kind),
          routine_name(name_of_routine),
          line_count(1),
          one_line(routine) {}
    constexpr Device(std::string_view device_name, Kind device_kind, void (*routine)(int, int),
                     const char* name_of_routine)
        : name(device_name),
          kind(device_kind),
          routine_name(name_of_routine),
          line_count(2),
          two_lines(routine) {}
    constexpr Device(std::string_view device_name, Kind device_kind, void (*routine)(int, int, int),
                     const char* name_of_routine)
        : name(device_name),
          kind(device_kind),
          routine_name(name_of_routine),
          line_count(3),
          three_lines(routine) {}

    // Takes three lines whatever the device needs and passes on the first line_count of them. With
    // the defaults, relay gets 79, flame gets 79 and 82, and threecolor gets 79, 82 and 81.
    void run(std::span<const int, 3> lines) const {
        if (three_lines != nullptr) {
            three_lines(lines[0], lines[1], lines[2]);
        } else if (two_lines != nullptr) {
            two_lines(lines[0], lines[1]);
        } else {
            one_line(lines[0]);
        }
    }

    // What each line is to the module, in the order of the lines.
    std::span<const char* const> roles() const {
        // Empty strings pad each row to three entries, so that the rows share one type and a
        // single reference can name whichever is chosen. They are static because the returned span
        // points into them after the call.
        static constexpr std::array<const char*, 3> kInput{"signal", "indicator", ""};
        static constexpr std::array<const char*, 3> kOutput{"first", "second", "third"};
        static constexpr std::array<const char*, 3> kOneOutput{"output", "", ""};
        static constexpr std::array<const char*, 3> kRotary{"switch", "data", "clock"};
        // Only a one-line output needs a row of its own: relay reads "output", while twocolor
        // takes kOutput and is cut to "first" and "second".
        const auto& roles = kind == Kind::input    ? kInput
                            : kind == Kind::rotary ? kRotary
                            : line_count == 1      ? kOneOutput
                                                   : kOutput;
        return std::span(roles).first(static_cast<std::size_t>(line_count));
    }

    // An input module's indicator is an output; the rotary encoder's lines are all inputs.
    DIRECTION direction(std::size_t line) const {
        return kind == Kind::output || (kind == Kind::input && line == 1) ? OUT : IN;
    }

    // A string_view need not end in a null character, so the printing functions copy it into a
    // std::string before handing it to %s.
    std::string_view name;
    Kind kind;
    const char* routine_name;
    // Also the count that --lines has to match when a device is named, and the length of the span
    // that roles returns.
    int line_count;
    void (*one_line)(int) = nullptr;
    void (*two_lines)(int, int) = nullptr;
    void (*three_lines)(int, int, int) = nullptr;
};

constexpr Kind kIn = Kind::input;
// A routine and its name, for --list --json.
#define ROUTINE(routine) routine, #routine
constexpr Kind kOut = Kind::output;

// Tried in this order; the first exact match wins.
constexpr std::array kDevices{
    Device{"flame", kIn, ROUTINE(kavrel_sensor_flame)},
    Device{"relay", kOut, ROUTINE(kavrel_sensor_relay)},
    Device{"pushbotton", kIn, ROUTINE(kavrel_sensor_pushbotton)},
    Device{"shock", kIn, ROUTINE(kavrel_sensor_shock)},
    Device{"minireed", kIn, ROUTINE(kavrel_sensor_minireed)},
    Device{"reed", kIn, ROUTINE(kavrel_sensor_reed)},
    Device{"buzzer", kOut, ROUTINE(kavrel_sensor_buzzer)},
    Device{"passivebuzzer", kOut, ROUTINE(kavrel_sensor_passive_buzzer)},
    Device{"twocolor", kOut, ROUTINE(kavrel_sensor_twocolor_led)},
    Device{"littletwocolor", kOut, ROUTINE(kavrel_sensor_little_twocolor_led)},
    Device{"sevencolor", kOut, ROUTINE(kavrel_sensor_7color_flash)},
    Device{"laseremit", kOut, ROUTINE(kavrel_sensor_laser_emit)},
    Device{"threecolor", kOut, ROUTINE(kavrel_sensor_threecolor_led)},
    Device{"threecolorsmd", kOut, ROUTINE(kavrel_sensor_threecolor_smd)},
    Device{"tiltswitch", kIn, ROUTINE(kavrel_sensor_tilt_switch)},
    Device{"hall", kIn, ROUTINE(kavrel_sensor_hall_magnatic)},
    Device{"analoghall", kIn, ROUTINE(kavrel_sensor_hall_magnatic)},
    Device{"linearhall", kIn, ROUTINE(kavrel_sensor_linear_hall)},
    Device{"touch", kIn, ROUTINE(kavrel_sensor_touch)},
    Device{"photoresistor", kIn, ROUTINE(kavrel_sensor_photoresistor)},
    Device{"ballswitch", kIn, ROUTINE(kavrel_sensor_ball_switch)},
    Device{"lightcup", kIn, ROUTINE(kavrel_sensor_light_cup)},
    Device{"iremit", kOut, ROUTINE(kavrel_sensor_IRemission)},
    Device{"sound", kIn, ROUTINE(kavrel_sensor_microphone)},
    Device{"tap", kIn, ROUTINE(kavrel_sensor_tap_module)},
    Device{"lightblock", kIn, ROUTINE(kavrel_sensor_light_block)},
    Device{"track", kIn, ROUTINE(kavrel_sensor_tracking)},
    Device{"avoid", kIn, ROUTINE(kavrel_sensor_avoid)},
    Device{"rotary", Kind::rotary, ROUTINE(kavrel_sensor_rotary_encode)},
};
// Adding or removing a row means changing this count too, or the build stops here.
static_assert(kDevices.size() == 29);
#undef ROUTINE

// Returns a pointer into the static table, so it stays valid for the whole run. Case matters, and
// the converter's name and an empty name both give null, which main sorts out for each mode.
const Device* find_device(const std::string& name) {
    for (const Device& device : kDevices) {
        if (device.name == name) {
            return &device;
        }
    }
    return nullptr;
}

// The name the program was started by, for its usage and complaints.
const char* program_name(char** argv) {
    // A process can be started with an empty argument list, and then argv[0] is null.
    return argv[0] != nullptr ? argv[0] : "gpio_demo";
}

// Writes to standard output, even when it follows a complaint, which goes to standard error. The
// text is a printf format, so a literal percent sign added to it must be doubled.
void usage(char** argv) {
    std::printf(
        "Usage: %s [Options]\n\nOptions:\n-s devicename, device name list includes "
        "flame/relay/pushbotton/shock/minireed/reed/buzzer/passivebuzzer/twocolor/"
        "littletwocolor/sevencolor/laseremit/threecolor/threecolorsmd/tiltswitch/touch/"
        "photoresistor/ballswitch/lightcup/iremit/sound/tap/lightblock\n"
        "--lines A[,B[,C]], the module's lines in the kernel's numbering, in the order "
        "--list gives them, instead of 79,82,81\n"
        "--list, every device name with its kind, its lines and their roles\n"
        "--list --json, the same as JSON; with -s devicename (and --lines), that device on "
        "its lines\n"
        "--check, with -s devicename (or -s pcf8591): checks the module's lines (or the "
        "converter on /dev/i2c-0) without running the test\n"
        "--i2c-bus N, with --check -s pcf8591: the converter on /dev/i2c-N instead (on a "
        "Raspberry Pi the header's I2C is bus 1)\n"
        "%s"
        "--chip NAME|PATH, with the character device: the chip (gpiochip0), whose offsets or "
        "line names --lines gives\n"
        "%s",
        program_name(argv), kGpioInterfaceHelp, kGpioHelpAndVersionHelp);
}

// These words are also the "kind" values of the JSON listing, so programs that read it see any
// change made here.
const char* kind_name(const Device& device) {
    return device.kind == Kind::input ? "input" : device.kind == Kind::output ? "output" : "rotary";
}

// Shows the default lines whatever -s and --lines say. The name column holds 15 characters; the
// longest name, littletwocolor, has 14.
void list_devices() {
    for (const Device& device : kDevices) {
        std::printf("%-15s %-7s", std::string(device.name).c_str(), kind_name(device));
        const auto roles = device.roles();
        for (std::size_t i = 0; i < roles.size(); ++i) {
            // The first role follows one space and later ones a comma, as in "79 signal, 82
            // indicator" for touch.
            std::printf("%s%d %s", i == 0 ? " " : ", ", kDefaultLines[i], roles[i]);
        }
        std::putchar('\n');
    }
    std::printf("%-15s %-7s the PCF8591 demo's converter, with --check only\n",
                std::string(kConverterName).c_str(), "i2c");
}

// The level at which an input module's routine calls it active, or -1.
int active_level(const Device& device) {
    // Outputs and the rotary encoder have no level that counts as active.
    if (device.kind != Kind::input) {
        return -1;
    }
    // The pointer's type selects the overload. Each input device in the table has one or two
    // lines, so when one_line is null, two_lines is set. For sound the negative level is 0, giving
    // 1; for flame it is 1, giving 0.
    return device.one_line != nullptr ? kavrel_sensor_active_level(device.one_line)
                                      : kavrel_sensor_active_level(device.two_lines);
}

// One device as JSON: {"name", "routine", "kind", "active", "lines": [...]}.
void print_device_json(const Device& device, std::span<const int, 3> lines) {
    // Strings go out without JSON escaping, so a name, routine or role added to the table must
    // hold no quotes, backslashes or control characters.
    std::printf("{\"name\":\"%s\",\"routine\":\"%s\",\"kind\":\"%s\"",
                std::string(device.name).c_str(), device.routine_name, kind_name(device));
    // The "active" key is left out when there is no such level, so its absence is what tells a
    // reader that the device has none.
    if (const int active = active_level(device); active >= 0) {
        std::printf(",\"active\":%d", active);
    }
    std::printf(",\"lines\":[");
    const auto roles = device.roles();
    for (std::size_t i = 0; i < roles.size(); ++i) {
        std::printf("%s{\"number\":%d,\"role\":\"%s\",\"direction\":\"%s\"}", i == 0 ? "" : ",",
                    lines[i], roles[i], device.direction(i) == OUT ? "out" : "in");
    }
    std::printf("]}");
}

// Writes the same keys as a device without an active level, with an empty "lines" array, so a
// reader can treat the converter like the other entries.
void print_converter_json() {
    std::printf(
        "{\"name\":\"%s\",\"routine\":\"pcf8591_arduino_demo\",\"kind\":\"i2c\",\"lines\":[]}",
        std::string(kConverterName).c_str());
}

// The device table as JSON, for programs: the devices on the lines (every one on its default
// lines, or the one -s names on the lines it would use), then the converter where asked.
void list_devices_json(std::span<const Device> devices, std::span<const int, 3> lines,
                       bool converter) {
    std::printf("{\"devices\":[");
    for (const Device& device : devices) {
        print_device_json(device, lines);
        // A comma follows each device except the last, and the last too when the converter comes
        // after it. Comparing addresses works because device refers to the element inside the
        // span; with an empty span the loop body never runs, so back is not called.
        if (converter || &device != &devices.back()) {
            std::putchar(',');
        }
    }
    if (converter) {
        print_converter_json();
    }
    std::printf("]}\n");
}

// 0 only where every finding was made and none is a problem.
int check_device(const Device& device, std::span<const int, 3> lines) {
    int problems = 0;
    bool unknown = false;
    const auto roles = device.roles();
    for (std::size_t i = 0; i < roles.size(); ++i) {
        // No early exit on a problem: each line is checked, so one run reports on them all.
        const int result = gpio_check_line(lines[i], roles[i], device.direction(i));
        unknown = unknown || result == kGpioCheckCannotTell;
        problems += result > 0 ? result : 0;
    }
    // A problem outranks an unknown: one of each gives kExitFailure, and an unknown alone gives 3.
    return problems > 0 ? kExitFailure : unknown ? kExitCannotTell : 0;
}

// Only prints; the caller must still return kExitUsage. The detail is joined on directly, so a
// complaint that takes one ends in a space.
void usage_error(char** argv, const char* complaint, const std::string& detail) {
    std::fprintf(stderr, "%s: %s%s\n", program_name(argv), complaint, detail.c_str());
    usage(argv);
}

// Values from 256 up lie above any character code, so they cannot collide with 's', 'h' or the '?'
// that getopt_long returns for an error.
enum {
    kLinesOption = 256,
    kListOption,
    kCheckOption,
    kJsonOption,
    kVersionOption,
    kInterfaceOption,
    kChipOption,
    kI2cBusOption
};
constexpr const char* kShortOptions = "s:h";
// The null flag pointers make getopt_long return the last field of the row. The row of zeros ends
// the table and must stay last. Both whole_command and main read these options.
constexpr option kLongOptions[] = {
    {"lines", required_argument, nullptr, kLinesOption},
    {"list", no_argument, nullptr, kListOption},
    {"check", no_argument, nullptr, kCheckOption},
    {"json", no_argument, nullptr, kJsonOption},
    {"interface", required_argument, nullptr, kInterfaceOption},
    {"chip", required_argument, nullptr, kChipOption},
    {"i2c-bus", required_argument, nullptr, kI2cBusOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// What the words ask for wherever they stand: the help or the version instead of anything
// else, or the table as JSON with nothing but the JSON on standard output.
struct WholeCommand {
    bool help = false;
    bool version = false;
    // True only with both --list and --json; either alone leaves it false.
    bool json = false;
};

// Goes through the options once before main's own loop, because that loop may print or refuse a
// value before it reaches a later --help or --json.
WholeCommand whole_command(int argc, char** argv) {
    bool list = false;
    bool json = false;
    WholeCommand command;
    for (const int option : gpio_options_anywhere(argc, argv, kShortOptions, kLongOptions)) {
        list = list || option == kListOption;
        json = json || option == kJsonOption;
        command.help = command.help || option == 'h';
        command.version = command.version || option == kVersionOption;
    }
    command.json = list && json;
    return command;
}

}  // namespace

// Modes are tried in a fixed order: help, version, option errors, the plain list, the JSON list,
// the check and last the routine. Each earlier mode returns before the signal handling and the
// three-second pause, so only a real run waits.
int main(int argc, char** argv) {
    // The default 50 us timer slack would stretch every pause of the routines by as much.
    prctl(PR_SET_TIMERSLACK, 1UL);
    const WholeCommand whole = whole_command(argc, argv);
    // Help is tested before version, so it wins when both are given, and neither depends on the
    // other options having valid values.
    if (whole.help) {
        usage(argv);
        return 0;
    }
    if (whole.version) {
        std::printf("gpio_demo %s\n", GPIO_DEMO_VERSION);
        return 0;
    }
    // Known before the loop starts, so the echo of -s is held back even when --list --json comes
    // after it.
    const bool quiet = whole.json;
    std::string device_name;
    bool device_given = false;
    GpioLineWords choice;
    choice.lines = kDefaultLines;
    bool list = false;
    bool json = false;
    bool check = false;
    GpioInterfaceOptions way;
    int i2c_bus = -1;  // not given: bus 0
    int option = 0;
    // A repeated option overwrites the earlier value: -s relay -s touch tests touch.
    while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (option == 's') {
            device_name = optarg;
            device_given = true;
            if (!quiet) {
                std::printf("optarg is %s, kavrel_case: %s \n", optarg, device_name.c_str());
            }
        } else if (option == kLinesOption) {
            if (!gpio_parse_line_words(optarg, 3, choice)) {
                usage_error(argv,
                            "--lines takes one to three line numbers such as 591,594,593 (or, "
                            "with the character device, line names), not ",
                            std::string("'") + optarg + "'");
                return kExitUsage;
            }
            // Looks at the words just parsed; an empty string means no complaint.
            if (const std::string repeated = gpio_repeated_line_complaint(choice, "--lines");
                !repeated.empty()) {
                usage_error(argv, repeated.c_str(), "");
                return kExitUsage;
            }
        } else if (option == kListOption) {
            list = true;
        } else if (option == kJsonOption) {
            json = true;
        } else if (option == kCheckOption) {
            check = true;
        } else if (option == kInterfaceOption) {
            way.interface = optarg;
        } else if (option == kChipOption) {
            way.chip = optarg;
            if (const char* complaint = gpio_chip_option_complaint(optarg)) {
                usage_error(argv, complaint, "");
                return kExitUsage;
            }
        } else if (option == kI2cBusOption) {
            // A refused text gives -1, the same value as an option not given, so it has to be
            // caught here. For 1x the message reads "--i2c-bus takes a bus number from 0 to
            // 1048575, not '1x'".
            i2c_bus = i2c_bus_number(optarg);
            if (i2c_bus < 0) {
                usage_error(argv, "--i2c-bus takes a bus number from 0 to ",
                            std::to_string(kI2cBusLast) + ", not '" + optarg + "'");
                return kExitUsage;
            }
        } else {
            // getopt has already written its complaint to standard error.
            usage(argv);
            return kExitUsage;
        }
    }

    // Pairs of options are judged after the loop, since they may come in either order.
    if (json && !list) {
        usage_error(argv, "--json goes with --list", "");
        return kExitUsage;
    }
    // Because -1 means not given, an explicit --i2c-bus 0 outside the converter's check is refused
    // as well.
    if (i2c_bus >= 0 && (!check || list || device_name != kConverterName)) {
        usage_error(argv, "--i2c-bus goes with --check -s pcf8591", "");
        return kExitUsage;
    }
    // Returns before the name is looked up, so an unknown -s name does not matter to the plain
    // list.
    if (list && !json) {
        list_devices();
        return 0;
    }
    // Null is not refused yet: it may mean the converter, no -s at all or an unknown name, and
    // each mode below answers these differently.
    const Device* device = find_device(device_name);
    if (device != nullptr && choice.count != 0 && choice.count != device->line_count) {
        usage_error(argv, "--lines: ",
                    device_name + " has " + std::to_string(device->line_count) +
                        (device->line_count == 1 ? " line, not " : " lines, not ") +
                        std::to_string(choice.count));
        return kExitUsage;
    }
    // Only a routine, a check of its lines and names to look up reach the lines: the usage
    // errors, the converter's check and the listing stay as they are.
    if (list ? choice.named && device != nullptr : device != nullptr) {
        const GpioWayChoice chosen = gpio_choose_way("gpio_demo", way, "--lines", choice);
        // A wrong option is answered with the usage text; any other failure gets one line on
        // standard error and its own status as the exit code.
        if (chosen.status == kExitUsage) {
            usage_error(argv, chosen.complaint.c_str(), "");
            return kExitUsage;
        }
        if (chosen.status != 0) {
            std::fprintf(stderr, "gpio_demo: %s\n", chosen.complaint.c_str());
            return chosen.status;
        }
    }
    if (list) {
        // A set of lines belongs to one module, so it cannot apply to the whole table.
        if (!device_given && choice.count != 0) {
            usage_error(argv, "--lines with --list --json needs -s with a device name", "");
            return kExitUsage;
        }
        // The converter is not in kDevices, so it is listed through an empty span. Given --lines
        // as well, it falls through to the refusal below.
        if (device_given && device_name == kConverterName && choice.count == 0) {
            list_devices_json({}, kDefaultLines, true);
            return 0;
        }
        if (device_given && device == nullptr) {
            usage_error(argv, "--list --json -s takes a device name of --list, not ",
                        "'" + device_name + "'");
            return kExitUsage;
        }
        if (device != nullptr) {
            // A span of one element lets the same function print a single device on its chosen
            // lines.
            list_devices_json(std::span(device, 1), choice.lines, false);
        } else {
            list_devices_json(kDevices, kDefaultLines, true);
        }
        return 0;
    }
    if (check) {
        // With --lines the converter misses this branch and is refused below, as it has no lines
        // to check.
        if (device_name == kConverterName && choice.count == 0) {
            // The result is a count of problems, so anything but 0 becomes kExitFailure instead of
            // being passed on as an exit code.
            return pcf8591_check(i2c_bus < 0 ? 0 : i2c_bus) == 0 ? 0 : kExitFailure;
        }
        // Also catches a missing -s, which shows as '' in the message.
        if (device == nullptr) {
            usage_error(argv, "--check needs -s with a device name of --list, not ",
                        "'" + device_name + "'");
            return kExitUsage;
        }
        return check_device(*device, choice.lines);
    }

    // Comes before the pause, so that a stop signal during the three seconds is already handled.
    gpio_stop_on_signals();
    std::puts("test the device begins in 3 seconds.");
    sleep(3);
    // A handled signal makes sleep return early; this call acts on the stop before any line is
    // touched.
    gpio_stop_point();

    // Reached with no -s, an unknown name, or the converter without --check. The usage goes to
    // standard output and the reason to standard error.
    if (device == nullptr) {
        std::puts("there is no options. ");
        usage(argv);
        if (device_given) {
            std::fprintf(stderr,
                         "gpio_demo: no device is called '%s' (gpio_demo --list names them)\n",
                         device_name.c_str());
        } else {
            std::fprintf(
                stderr,
                "gpio_demo: no device named: give one with -s (gpio_demo --list names them)\n");
        }
        return kExitUsage;
    }
    device->run(choice.lines);
    // Catches a stop signal that arrived after the routine's last own stop point.
    gpio_stop_point();
    // The routines return nothing, so failures met on the way can only reach the exit code through
    // this report.
    return gpio_report_failures() ? kExitFailure : 0;
}
