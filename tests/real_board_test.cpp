// SPDX-License-Identifier: MIT
// gpio_demo on the boards people really have: a chip numbered from 512, a line a driver
// holds, files the user may not open. Each run names the cause on standard error, at once
// and in a last summary line, and ends with status 1; standard output stays the routine's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"

using testing_board::gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

const std::string kChip512 = R"([[chip]]
base = 512
ngpio = 128
label = "pinctrl-bcm2711"
)";

// A chip at 512 whose 58 lines end below 512 + 79: no number of the old count reaches it.
const std::string kSmallChip512 = R"([[chip]]
base = 512
ngpio = 58
label = "pinctrl-bcm2711"
)";

const std::string kBusyLine = R"([[line]]
number = 79
busy = true
)";

std::string fault(const std::string& attribute, const std::string& op, const std::string& error) {
    return "[[fault]]\npath = \"/sys/class/gpio/gpio79/" + attribute + "\"\nop = \"" + op +
           "\"\nerrno = \"" + error + "\"\n";
}

std::string option_line(const std::string& name) {
    return "optarg is " + name + ", kavrel_case: " + name + " \n";
}

const std::string kAnnouncement = "test the device begins in 3 seconds.\n";

std::string repeated(int count, const std::string& text) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

const std::string kRelayLines = repeated(10, "the device relay is active.\n");

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The lines gpio_demo itself wrote on standard error (the shell's complaints left out).
std::vector<std::string> own_errors(const RunResult& run) {
    std::vector<std::string> own;
    for (const std::string& line : lines_of(run.err)) {
        if (line.starts_with("gpio_demo: ")) {
            own.push_back(line);
        }
    }
    return own;
}

struct RealCase {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    int status;
    std::string out;                  // the whole standard output
    std::vector<std::string> errors;  // gpio_demo's own lines on standard error, whole
};

void PrintTo(const RealCase& c, std::ostream* os) {
    *os << c.name;
}

class RealBoard : public testing::TestWithParam<RealCase> {};

TEST_P(RealBoard, NamesTheCauseAndEndsWithItsStatus) {
    const RealCase& c = GetParam();
    std::vector<std::string> command = {gpio_demo_path()};
    command.insert(command.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.scenario = c.scenario;
    RunResult run = run_on_board(command, options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(own_errors(run), c.errors) << run.err;
}

const std::string kRelayOnNoLine = option_line("relay") + kAnnouncement +
                                   "open /sys/class/gpio/gpio79/direction fail\n" + kRelayLines;

const std::string kUdevHint =
    "run as root, or give a group the GPIO files with the udev rule in gpio_demo's README";

INSTANTIATE_TEST_SUITE_P(
    Cases, RealBoard,
    testing::Values(
        RealCase{"ChipAtBase512",
                 kChip512,
                 {"-s", "relay"},
                 1,
                 kRelayOnNoLine,
                 {"gpio_demo: line 79: on no GPIO chip (its export gave EINVAL (Invalid "
                  "argument)); the chips are gpiochip512 (base 512, ngpio 128, label "
                  "\"pinctrl-bcm2711\"); counted from gpiochip512's base, as kernels now number "
                  "the lines, the same pin would be line 591",
                  "gpio_demo: the test did not pass: line 79: set-up failed, 20 of 20 writes "
                  "failed; numbered as this kernel numbers them, the lines would be --lines 591"}},
        RealCase{"ChipAtBase512WithLines",
                 kChip512,
                 {"-s", "relay", "--lines", "591"},
                 0,
                 option_line("relay") + kAnnouncement + kRelayLines,
                 {}},
        RealCase{"ChipAtBase512TooSmallForTheOldNumbers",
                 kSmallChip512,
                 {"-s", "relay"},
                 1,
                 kRelayOnNoLine,
                 {"gpio_demo: line 79: on no GPIO chip (its export gave EINVAL (Invalid "
                  "argument)); the chips are gpiochip512 (base 512, ngpio 58, label "
                  "\"pinctrl-bcm2711\")",
                  "gpio_demo: the test did not pass: line 79: set-up failed, 20 of 20 writes "
                  "failed"}},
        RealCase{"ValueFileTheUserMayNotWrite",
                 fault("value", "open", "EACCES"),
                 {"-s", "relay"},
                 1,
                 option_line("relay") + kAnnouncement + kRelayLines,
                 {"gpio_demo: line 79: may not write /sys/class/gpio/gpio79/value: EACCES "
                  "(Permission denied): " +
                      kUdevHint,
                  "gpio_demo: the test did not pass: line 79: 20 of 20 writes failed"}},
        RealCase{"ValueFileTheUserMayNotRead",
                 fault("value", "open", "EACCES"),
                 {"-s", "pushbotton"},
                 1,
                 option_line("pushbotton") + kAnnouncement +
                     repeated(930,
                              "open /sys/class/gpio/gpio79/value fail, line:185\n"
                              "button is not pushed.\n"),
                 {"gpio_demo: line 79: may not read /sys/class/gpio/gpio79/value: EACCES "
                  "(Permission denied): " +
                      kUdevHint,
                  "gpio_demo: the test did not pass: line 79: 930 of 930 reads failed"}},
        RealCase{"ReadsThatFail",
                 fault("value", "read", "EIO"),
                 {"-s", "pushbotton"},
                 1,
                 option_line("pushbotton") + kAnnouncement +
                     repeated(930, "read failed!, return 0\nbutton is not pushed.\n"),
                 {"gpio_demo: line 79: cannot read /sys/class/gpio/gpio79/value: EIO "
                  "(Input/output error)",
                  "gpio_demo: the test did not pass: line 79: 930 of 930 reads failed"}},
        RealCase{"ALineWithoutEdges",
                 "[[chip]]\nbase = 0\nngpio = 128\nno_edge = [79]\n",
                 {"-s", "relay"},
                 1,
                 option_line("relay") + kAnnouncement + "open /sys/class/gpio/gpio79/edge fail\n" +
                     kRelayLines,
                 {"gpio_demo: line 79: has no edge file: the line cannot signal edges, so "
                  "writing \"none\" to it fails (polling does not need edges)",
                  "gpio_demo: the test did not pass: line 79: set-up failed"}},
        RealCase{"AGoodRun",
                 "",
                 {"-s", "relay"},
                 0,
                 option_line("relay") + kAnnouncement + kRelayLines,
                 {}}),
    [](const testing::TestParamInfo<RealCase>& test_case) { return test_case.param.name; });

// The export the shell could not make is made again directly, to learn the kernel's errno:
// both writes reach the board, and both are refused.
TEST(RealBoard, ALineADriverHoldsIsReportedBusy) {
    RunOptions options;
    options.scenario = kBusyLine;
    RunResult run = run_on_board({gpio_demo_path(), "-s", "pushbotton"}, options);
    EXPECT_EQ(run.status, 1);
    const auto errors = own_errors(run);
    ASSERT_EQ(errors.size(), 2U) << run.err;
    EXPECT_TRUE(errors[0].starts_with(
        "gpio_demo: line 79: the kernel refused its export: EBUSY (Device or resource busy): the "
        "line is held by a kernel driver or another program"))
        << errors[0];
    EXPECT_EQ(errors[1],
              "gpio_demo: the test did not pass: line 79: set-up failed, 930 of 930 reads failed");
    const auto exports = run.ops("write", "/sys/class/gpio/export");
    ASSERT_EQ(exports.size(), 2U);
    for (const auto& entry : exports) {
        EXPECT_EQ(entry.value("bytes", ""), "79\n");
        EXPECT_EQ(entry.value("errno", ""), "EBUSY");
    }
    // Standard output is the routine's, the failed reads' lines included.
    EXPECT_EQ(run.out, option_line("pushbotton") + kAnnouncement +
                           "open /sys/class/gpio/gpio79/direction fail\n" +
                           repeated(930,
                                    "open /sys/class/gpio/gpio79/value fail, line:185\n"
                                    "button is not pushed.\n"));
}

// --lines puts every line of a three-line module where the kernel has it.
TEST(RealBoard, LinesMoveEveryLineOfTheModule) {
    RunOptions options;
    options.scenario = kChip512;
    options.timeout_s = 300;
    RunResult run =
        run_on_board({gpio_demo_path(), "-s", "threecolor", "--lines", "591,594,593"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.writes("/sys/class/gpio/export"),
              (std::vector<std::string>{"591\n", "594\n", "593\n"}));
    for (const int line : {591, 594, 593}) {
        const auto values = run.writes("/sys/class/gpio/gpio" + std::to_string(line) + "/value");
        EXPECT_EQ(values.size(), 4U * 310) << line;
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.back(), "0\n");
    }
}

}  // namespace
