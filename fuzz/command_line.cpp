// SPDX-License-Identifier: MIT
// gpio_demo's main on any argument vector. src/gpio_demo.cpp is compiled in with main
// renamed; the sensor routines below only record which one ran with which lines, and the
// three-second pause returns at once. Whatever the words, the exit status is 0 exactly
// when a routine ran, else 2, and the routine is the one the last -s names.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kavrel_sensor_cases.h"

int gpio_demo_main(int argc, char** argv);

namespace {

struct RoutineCall {
    std::string routine;
    std::vector<int> lines;
};

std::optional<RoutineCall> routine_called;
std::vector<unsigned int> pauses;
thread_local bool main_running = false;

void record(const char* routine, std::vector<int> lines) {
    fuzzing::check(!routine_called.has_value(), "a second routine ran");
    routine_called = RoutineCall{routine, std::move(lines)};
}

// Which routine each device name runs, with its lines, in the order names are tried.
struct Row {
    std::string_view name;
    std::string_view routine;
    std::vector<int> lines;
};

const std::vector<Row>& dispatch_table() {
    static const std::vector<Row> table = {
        {"flame", "kavrel_sensor_flame", {79, 82}},
        {"relay", "kavrel_sensor_relay", {79}},
        {"pushbotton", "kavrel_sensor_pushbotton", {79}},
        {"shock", "kavrel_sensor_shock", {79}},
        {"minireed", "kavrel_sensor_minireed", {79}},
        {"reed", "kavrel_sensor_reed", {79, 82}},
        {"buzzer", "kavrel_sensor_buzzer", {79}},
        {"passivebuzzer", "kavrel_sensor_passive_buzzer", {79}},
        {"twocolor", "kavrel_sensor_twocolor_led", {79, 82}},
        {"littletwocolor", "kavrel_sensor_little_twocolor_led", {79, 82}},
        {"sevencolor", "kavrel_sensor_7color_flash", {79}},
        {"laseremit", "kavrel_sensor_laser_emit", {79}},
        {"threecolor", "kavrel_sensor_threecolor_led", {79, 82, 81}},
        {"threecolorsmd", "kavrel_sensor_threecolor_smd", {79, 82, 81}},
        {"tiltswitch", "kavrel_sensor_tilt_switch", {79}},
        {"hall", "kavrel_sensor_hall_magnatic", {79}},
        {"analoghall", "kavrel_sensor_hall_magnatic", {79}},
        {"linearhall", "kavrel_sensor_linear_hall", {79, 82}},
        {"touch", "kavrel_sensor_touch", {79, 82}},
        {"photoresistor", "kavrel_sensor_photoresistor", {79}},
        {"ballswitch", "kavrel_sensor_ball_switch", {79}},
        {"lightcup", "kavrel_sensor_light_cup", {79, 82}},
        {"iremit", "kavrel_sensor_IRemission", {79}},
        {"sound", "kavrel_sensor_microphone", {79, 82}},
        {"tap", "kavrel_sensor_tap_module", {79}},
        {"lightblock", "kavrel_sensor_light_block", {79}},
        {"track", "kavrel_sensor_tracking", {79}},
        {"avoid", "kavrel_sensor_avoid", {79}},
        {"rotary", "kavrel_sensor_rotary_encode", {79, 82, 81}},
    };
    return table;
}

// How getopt with "s:" reads the words (GNU order: words that are not options are
// stepped over, "--" ends the options): the device name of the last -s, or a usage error.
struct Parsed {
    bool usage_error = false;
    std::string device_name;
    std::vector<std::string> arguments;  // of every -s taken, in order
};

Parsed parse_like_getopt(const std::vector<std::string>& words) {
    Parsed parsed;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            continue;
        }
        for (size_t j = 1; j < word.size(); ++j) {
            if (word[j] != 's') {
                parsed.usage_error = true;
                return parsed;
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
    "lightcup/iremit/sound/tap/lightblock\n";

// Everything main prints, the routines themselves printing nothing here.
std::string expected_output(const Parsed& parsed, bool routine_runs) {
    std::string out;
    for (const std::string& argument : parsed.arguments) {
        out.append("optarg is ").append(argument).append(", kavrel_case: ").append(argument);
        out.append(" \n");
    }
    if (parsed.usage_error) {
        return out += kUsage;
    }
    out += "test the device begins in 3 seconds.\n";
    if (!routine_runs) {
        out += "there is no options. \n";
        out += kUsage;
    }
    return out;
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

// The input is the argument words after the program name, each ended by a zero byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxWords = 64;
    static fuzzing::Capture output;

    std::vector<std::string> words{"gpio_demo"};
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start < input.size() && words.size() <= kMaxWords;) {
        const size_t end = std::min(input.find('\0', start), input.size());
        words.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    // getopt reorders the vector, so it gets its own copy of the pointers.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::vector<std::string> original = words;

    routine_called.reset();
    pauses.clear();
    output.clear();
    optind = 0;  // glibc: start over, as for a new process
    int status = 0;
    {
        fuzzing::Redirect to_capture(STDOUT_FILENO, output.fd());
        fuzzing::Redirect quiet_errors(STDERR_FILENO, fuzzing::null_fd());
        main_running = true;
        status = gpio_demo_main(static_cast<int>(words.size()), argv.data());
        main_running = false;
    }
    const std::string printed = output.text();

    const Parsed parsed = parse_like_getopt(original);
    const Row* row = nullptr;
    for (const Row& candidate : dispatch_table()) {
        if (!parsed.usage_error && candidate.name == parsed.device_name) {
            row = &candidate;
            break;
        }
    }
    fuzzing::check(status == (routine_called ? 0 : 2),
                   "exit status " + std::to_string(status) +
                       (routine_called ? " after " : " without ") + "a routine");
    fuzzing::check(routine_called.has_value() == (row != nullptr),
                   routine_called ? "a routine ran for '" + parsed.device_name + "'"
                                  : "no routine ran for '" + parsed.device_name + "'");
    if (row != nullptr) {
        fuzzing::check(
            routine_called->routine == row->routine && routine_called->lines == row->lines,
            routine_called->routine + " ran for '" + parsed.device_name + "'");
    }
    fuzzing::check(printed == expected_output(parsed, row != nullptr),
                   "printed \"" + printed + "\"");
    fuzzing::check(
        pauses == (parsed.usage_error ? std::vector<unsigned int>{} : std::vector<unsigned int>{3}),
        "the pause is not one sleep(3) before the name is looked at");
    return 0;
}
