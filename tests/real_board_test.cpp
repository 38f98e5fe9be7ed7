// SPDX-License-Identifier: MIT
// gpio_demo on the boards people really have: a chip numbered from 512, a line a driver
// holds, files the user may not open. Each run names the cause on standard error, at once
// and in a last summary line, and ends with status 1; standard output stays the routine's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_run.h"
#include "files.h"

using testing_board::gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

// The board's /sys/kernel/debug/gpio, as root reads it.
const std::string kDebugfs = "[debugfs]\ngpio = true\n";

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
    // The line number is fixed in the path, so this helper suits only modules whose line under
    // test is 79 and runs without --lines.
    return "[[fault]]\npath = \"/sys/class/gpio/gpio79/" + attribute + "\"\nop = \"" + op +
           "\"\nerrno = \"" + error + "\"\n";
}

// The first line of standard output, in a run and in a check alike. The blank before the newline
// is part of the expected text, since whole outputs are compared and a trimmed line would fail
// nearly every case.
std::string option_line(const std::string& name) {
    return "optarg is " + name + ", kavrel_case: " + name + " \n";
}

const std::string kAnnouncement = "test the device begins in 3 seconds.\n";

// The summary's count of a shell complaint that came again: the first was passed on as it
// came.
std::string more_like_it(const std::string& complaint, const std::string& repeats) {
    // The count arrives as text because the tool groups its digits, as in "30,999". It is one less
    // than the number of failures: 20 failed writes give "19". No newline is added, since
    // own_errors returns lines without one; a test that compares the raw text has to add it.
    return "gpio_demo: sh: 1: " + complaint + " ... and " + repeats + " more like it";
}

// A relay run makes 20 value writes; with no gpio79 directory each one draws the same complaint
// from the shell, so one is passed on and 19 are counted. The same line is expected whether the
// export failed for want of a chip or because the line is held.
const std::string kNoValueFile79 =
    more_like_it("cannot create /sys/class/gpio/gpio79/value: Directory nonexistent", "19");

// A count of zero or less gives an empty string, as the loop is then never entered.
std::string repeated(int count, const std::string& text) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// The relay routine prints one line for every two value writes, so 10 lines stand beside the "20
// of 20 writes" of the failing cases. It prints them even when the writes fail, which is why good
// and bad runs share this text.
const std::string kRelayLines = repeated(10, "the device relay is active.\n");

// Splits text at newlines and drops the newlines. A closing newline makes no extra empty entry,
// while blank lines inside the text are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still returned: the end of the text then stands in for
        // the missing newline.
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
        // Steps over the newline. After an unfinished last line this lands one past the size,
        // which still ends the loop.
        start = end + 1;
    }
    return lines;
}

// The lines gpio_demo itself wrote on standard error (the shell's complaints left out).
std::vector<std::string> own_errors(const RunResult& run) {
    std::vector<std::string> own;
    for (const std::string& line : lines_of(run.err)) {
        // The prefix alone decides. The "more like it" lines quote the shell but are written by
        // the tool, so they are kept, while a complaint passed on as it came begins with "sh: "
        // and is dropped. The order of the lines is kept, so tests may rely on the first being the
        // diagnosis and the last the summary.
        if (line.starts_with("gpio_demo: ")) {
            own.push_back(line);
        }
    }
    return own;
}

// One run and all that is expected of it. The args leave out the program's path, which the test
// puts in front, and an empty scenario means the default board. Since out and errors are compared
// whole, a case must spell out every line the tool writes, not just the one it is about.
struct RealCase {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    int status;
    std::string out;                  // the whole standard output
    std::vector<std::string> errors;  // gpio_demo's own lines on standard error, whole
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RealCase. Without it a failing case would be shown as the raw bytes of the struct instead of its
// name.
void PrintTo(const RealCase& c, std::ostream* os) {
    *os << c.name;
}

// The instantiated cases run under the suite name Cases/RealBoard. The plain TEST(RealBoard, ...)
// tests further down form a suite of their own and do not use this fixture, so set-up added here
// would not reach them.
class RealBoard : public testing::TestWithParam<RealCase> {};

// The three checks do not stop at the first mismatch, so one failing case shows its status, its
// output and its diagnoses together. The full standard error is printed with the status and the
// diagnoses, as the filter would otherwise hide what the shell said.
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

// Without the gpio79 directory the direction file cannot be opened, which the routine reports on
// standard output before going on with its ten relay lines. This string is built from others at
// start-up, and strings in one source file are initialized from top to bottom, so it has to stay
// below kAnnouncement and kRelayLines.
const std::string kRelayOnNoLine = option_line("relay") + kAnnouncement +
                                   "open /sys/class/gpio/gpio79/direction fail\n" + kRelayLines;

// Shared by the run's and the check's expectations: both must give the same advice for EACCES, so
// a change of wording in only one of them fails here.
const std::string kUdevHint =
    "run as root, or give a group the GPIO files with the udev rule in gpio_demo's README";

// The chip cases follow from sums. On the 128-line chip 591 - 512 = 79, a valid offset. With 58
// lines the chip ends at 569, so 591 is on no chip and no --lines advice may appear. With a second
// chip at 570, 591 - 570 = 21 is the offset named there. The summaries keep two kinds of failure
// apart: a line without an edge file fails its set-up only, as its writes still work, whereas an
// unreadable value file fails all 930 reads though the set-up succeeded.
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
                  "the lines, line 591 is gpiochip512's offset 79",
                  kNoValueFile79,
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
                  kNoValueFile79,
                  "gpio_demo: the test did not pass: line 79: set-up failed, 20 of 20 writes "
                  "failed"}},
        // 512 + 79 falls past the first chip's 58 lines, on the second chip.
        RealCase{"TwoChipsFrom512",
                 kSmallChip512 + "[[chip]]\nbase = 570\nngpio = 32\nlabel = \"gpio-expander\"\n",
                 {"-s", "relay"},
                 1,
                 kRelayOnNoLine,
                 {"gpio_demo: line 79: on no GPIO chip (its export gave EINVAL (Invalid "
                  "argument)); the chips are gpiochip512 (base 512, ngpio 58, label "
                  "\"pinctrl-bcm2711\"), gpiochip570 (base 570, ngpio 32, label "
                  "\"gpio-expander\"); counted from gpiochip512's base, as kernels now number the "
                  "lines, line 591 is gpiochip570's offset 21 (a guess that holds only if the old "
                  "numbering had no gaps between the chips)",
                  kNoValueFile79,
                  "gpio_demo: the test did not pass: line 79: set-up failed, 20 of 20 writes "
                  "failed; numbered as this kernel numbers them, the lines would be --lines 591"}},
        RealCase{
            "ValueFileTheUserMayNotWrite",
            fault("value", "open", "EACCES"),
            {"-s", "relay"},
            1,
            option_line("relay") + kAnnouncement + kRelayLines,
            {"gpio_demo: line 79: may not write /sys/class/gpio/gpio79/value: EACCES "
             "(Permission denied): " +
                 kUdevHint,
             more_like_it("cannot create /sys/class/gpio/gpio79/value: Permission denied", "19"),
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
        // The kernel answers a refused text when the stream is flushed at closing.
        RealCase{"ADirectionTheKernelRefusesForAnInput",
                 fault("direction", "write", "EIO"),
                 {"-s", "pushbotton"},
                 1,
                 option_line("pushbotton") + kAnnouncement +
                     repeated(930, "button is pushed.\ndeveloper can add codes here.\n"),
                 {"gpio_demo: line 79: the kernel refused \"in\" in "
                  "/sys/class/gpio/gpio79/direction: EIO (Input/output error): the GPIO driver "
                  "failed to set it",
                  "gpio_demo: the test did not pass: line 79: set-up failed"}},
        RealCase{"ADirectionTheKernelRefusesForAnOutput",
                 fault("direction", "write", "EIO"),
                 {"-s", "relay"},
                 1,
                 option_line("relay") + kAnnouncement + kRelayLines,
                 {"gpio_demo: line 79: the kernel refused \"out\" in "
                  "/sys/class/gpio/gpio79/direction: EIO (Input/output error): the GPIO driver "
                  "failed to set it",
                  more_like_it("echo: echo: I/O error", "19"),
                  "gpio_demo: the test did not pass: line 79: set-up failed, 20 of 20 writes "
                  "failed"}},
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
    // The pushbotton routine reads its line itself instead of writing through the shell, so a
    // refused line shows up as failed reads and gives no repeated shell complaint to count.
    RunOptions options;
    options.scenario = kBusyLine;
    RunResult run = run_on_board({gpio_demo_path(), "-s", "pushbotton"}, options);
    EXPECT_EQ(run.status, 1);
    const auto errors = own_errors(run);
    // Exactly the diagnosis and the summary. The assertion stops the test here because the next
    // checks index the list and would read past its end if a line were missing.
    ASSERT_EQ(errors.size(), 2U) << run.err;
    // Only the beginning is compared, so what the tool adds after naming the possible holders is
    // left open by this test.
    EXPECT_TRUE(errors[0].starts_with(
        "gpio_demo: line 79: the kernel refused its export: EBUSY (Device or resource busy): the "
        "line is held by a kernel driver or another program"))
        << errors[0];
    EXPECT_EQ(errors[1],
              "gpio_demo: the test did not pass: line 79: set-up failed, 930 of 930 reads failed");
    const auto exports = run.ops("write", "/sys/class/gpio/export");
    // A count of one would mean that the errno in the diagnosis was not learned from a direct
    // attempt, and more than two would mean that the tool keeps retrying a refused line.
    ASSERT_EQ(exports.size(), 2U);
    for (const auto& entry : exports) {
        // The number goes to the kernel with its newline, in the shell's write and in the direct
        // one, so both log entries must carry the same three bytes.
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

// Where root may read /sys/kernel/debug/gpio, the refused export names the holder.
TEST(RealBoard, TheHolderOfABusyLineIsNamedWhereTheKernelShowsIt) {
    // The consumer key gives the line a named holder, and the debugfs table makes the file that
    // shows the name readable. Both are needed: without the first there is no name to report, and
    // without the second the tool can only say that some driver or program has the line.
    RunOptions options;
    options.scenario = kDebugfs + "[[line]]\nnumber = 79\nconsumer = \"led0\"\n";
    RunResult run = run_on_board({gpio_demo_path(), "-s", "relay"}, options);
    EXPECT_EQ(run.status, 1);
    const auto errors = own_errors(run);
    // One line more than in the read-only routine's case: the relay writes through the shell, so
    // its counted complaint stands between the diagnosis and the summary. Only the first two are
    // compared below.
    ASSERT_EQ(errors.size(), 3U) << run.err;
    EXPECT_EQ(errors[0],
              "gpio_demo: line 79: the kernel refused its export: EBUSY (Device or resource "
              "busy): the line is held by \"led0\" (a kernel driver or another program), as "
              "/sys/kernel/debug/gpio shows");
    EXPECT_EQ(errors[1], kNoValueFile79);
}

// A line on no chip fails every cycle's value write: the shell's complaint is passed on once,
// the one diagnosis stays in sight, and the summary counts the rest. The served shell, which
// the board's preload carries out inside the spawn, is caught as the real one is.
TEST(RealBoard, TheShellsComplaintsArePassedOnceAndCounted) {
    RunOptions options;
    options.scenario = "[[chip]]\nbase = 0\nngpio = 80\n";
    options.shell = "served";
    RunResult run = run_on_board({gpio_demo_path(), "-s", "flame"}, options);
    EXPECT_EQ(run.status, 1);
    // The raw text is compared here, not the filtered lines, because the place of the shell's
    // complaints matters: the failed export's complaint, its diagnosis, one value complaint, then
    // the two closing lines. The 31000 failed writes leave 31000 - 1 = 30,999 to count. The repeat
    // count has a thousands separator and the summary's numbers have none.
    EXPECT_EQ(run.err,
              "sh: 1: echo: echo: I/O error\n"
              "gpio_demo: line 82: on no GPIO chip (its export gave EINVAL (Invalid argument)); "
              "the chips are gpiochip0 (base 0, ngpio 80, label \"gpio-0\")\n"
              "sh: 1: cannot create /sys/class/gpio/gpio82/value: Directory nonexistent\n" +
                  more_like_it("cannot create /sys/class/gpio/gpio82/value: Directory "
                               "nonexistent",
                               "30,999") +
                  "\ngpio_demo: the test did not pass: line 82: set-up failed, 31000 of 31000 "
                  "writes failed\n");
    // Two exports, one for each line, and 31000 value writes. Complaints are held back only on
    // their way to standard error, so the number of commands run must not drop.
    EXPECT_EQ(run.ops("shell").size(), 2U + 31000U) << "every command still ran";
}

// Asked for sysfs where there is none, the tool says why each line cannot be set up.
TEST(RealBoard, AKernelWithoutSysfsGpioIsNamed) {
    RunOptions options;
    options.scenario = "[sysfs]\ngpio = false\n";
    // The interface has to be asked for by name. Left to choose, the tool goes through the
    // character device on such a kernel and the run passes, as the no-sysfs-gpio example shows.
    RunResult run =
        run_on_board({gpio_demo_path(), "-s", "flame", "--interface", "sysfs"}, options);
    // The board serves its chip as /dev/gpiochip0, whatever the host has.
    const std::string cause =
        "there is no /sys/class/gpio: this kernel has no sysfs GPIO interface "
        "(CONFIG_GPIO_SYSFS); its lines are reached only through /dev/gpiochip0, the GPIO "
        "character device (libgpiod's gpioinfo lists them)";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(own_errors(run), (std::vector<std::string>{
                                   "gpio_demo: line 79: " + cause, "gpio_demo: line 82: " + cause,
                                   more_like_it("cannot create /sys/class/gpio/export: "
                                                "Directory nonexistent",
                                                "1"),
                                   "gpio_demo: the test did not pass: line 79: set-up failed, "
                                   "62000 of 62000 reads failed; line 82: set-up failed"}))
        << run.err;
    // The failures have to come from the absent directory itself: had the tool fallen back to some
    // other file of the board, an open would be in the log.
    EXPECT_TRUE(run.ops("open").empty()) << "a board file was reached";
}

// --lines puts every line of a three-line module where the kernel has it.
TEST(RealBoard, LinesMoveEveryLineOfTheModule) {
    RunOptions options;
    options.scenario = kChip512;
    // Each of the three lines gets 1240 value writes, 3720 in all against the relay's 20, so this
    // run sets its own time limit.
    options.timeout_s = 300;
    // The numbers are taken by position, not sorted. They are 512 + 79, 512 + 82 and 512 + 81, and
    // the exports below must come in that same order, 594 before 593; a tool that sorted them
    // would swap two of the module's lines.
    RunResult run =
        run_on_board({gpio_demo_path(), "-s", "threecolor", "--lines", "591,594,593"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.writes("/sys/class/gpio/export"),
              (std::vector<std::string>{"591\n", "594\n", "593\n"}));
    for (const int line : {591, 594, 593}) {
        const auto values = run.writes("/sys/class/gpio/gpio" + std::to_string(line) + "/value");
        // 4 x 310 = 1240 writes on each line. An equal count on all three shows that no line was
        // left at its old number, where its writes would go astray.
        EXPECT_EQ(values.size(), 4U * 310) << line;
        // Calling back() on an empty vector is undefined, so the test stops here when nothing was
        // written.
        ASSERT_FALSE(values.empty());
        // The last value written has to be 0, so each line is left low when the routine ends.
        EXPECT_EQ(values.back(), "0\n");
    }
}

// ---- The example scenarios of these cases, as a person tries them ----------------------------

struct ExampleCase {
    // Only the file name, with its ending: the test adds the directory, and the case's name is
    // made from the part before the dot. Several cases may use one file with different arguments.
    const char* scenario;  // in examples/scenarios
    std::vector<std::string> args;
    int status;
    // Empty means that the tool writes no line of its own on standard error. It does not mean
    // success: the --check case on chip-at-512.toml ends with 1 and still has no cause here, as a
    // check reports on standard output.
    std::string cause;  // how gpio_demo's first line on standard error begins
};

void PrintTo(const ExampleCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ExampleScenarioRun : public testing::TestWithParam<ExampleCase> {};

// Runs the example files as they are shipped, so an edit to one that changes its outcome fails
// here. Only the status and the start of the first diagnosis are checked; the full wording is held
// by the cases above.
TEST_P(ExampleScenarioRun, EndsWithTheCauseNamed) {
    const ExampleCase& c = GetParam();
    // True just for the no-sysfs-gpio case that leaves the choice of interface to the tool. Its
    // twin passes "sysfs" as an argument, fails before any character-device call and can therefore
    // run under qemu-user too.
    const bool through_chardev = std::string(c.scenario) == "no-sysfs-gpio.toml" &&
                                 std::find(c.args.begin(), c.args.end(), "sysfs") == c.args.end();
    if (through_chardev && testing_board::testing_other_build()) {
        GTEST_SKIP() << "qemu-user passes no GPIO character-device ioctl to the host";
    }
    std::vector<std::string> command = {gpio_demo_path()};
    command.insert(command.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.scenario =
        test_support::read_file(std::string(EXAMPLES_DIR) + "/scenarios/" + c.scenario);
    // An empty scenario is a valid one and gives the default board, so an empty text would let the
    // demo run on a board that has nothing to do with the example.
    ASSERT_FALSE(options.scenario.empty()) << c.scenario;
    RunResult run = run_on_board(command, options);
    EXPECT_EQ(run.status, c.status) << run.err;
    const auto errors = own_errors(run);
    if (c.cause.empty()) {
        EXPECT_TRUE(errors.empty()) << run.err;
    } else {
        ASSERT_FALSE(errors.empty());
        // front() needs the assertion before it, as an empty vector has no first element.
        // Comparing the beginning only keeps these cases short and free of details such as chip
        // labels.
        EXPECT_TRUE(errors.front().starts_with(c.cause)) << errors.front();
    }
}

// A line on standard error does not always go with a failure: on a kernel without sysfs GPIO the
// tool says that it uses the character device and then ends with 0. The same board with
// --interface sysfs ends with 1, so the pair shows both sides of that choice.
INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleScenarioRun,
    testing::Values(
        ExampleCase{"chip-at-512.toml", {"-s", "relay"}, 1, "gpio_demo: line 79: on no GPIO chip"},
        ExampleCase{"chip-at-512.toml", {"--check", "-s", "relay"}, 1, ""},
        ExampleCase{"chip-at-512.toml", {"-s", "relay", "--lines", "591"}, 0, ""},
        ExampleCase{"busy-line.toml",
                    {"-s", "pushbotton"},
                    1,
                    "gpio_demo: line 79: the kernel refused its export: EBUSY"},
        ExampleCase{"direction-refused.toml",
                    {"-s", "relay"},
                    1,
                    "gpio_demo: line 79: the kernel refused \"out\" in "
                    "/sys/class/gpio/gpio79/direction: EIO"},
        ExampleCase{
            "two-chips-at-512.toml", {"-s", "relay"}, 1, "gpio_demo: line 79: on no GPIO chip"},
        ExampleCase{"no-sysfs-gpio.toml",
                    {"-s", "relay"},
                    0,
                    "gpio_demo: there is no /sys/class/gpio: the lines are reached through the "
                    "GPIO character device"},
        ExampleCase{"no-sysfs-gpio.toml",
                    {"-s", "relay", "--interface", "sysfs"},
                    1,
                    "gpio_demo: line 79: there is no /sys/class/gpio"},
        ExampleCase{"value-not-readable.toml",
                    {"-s", "pushbotton"},
                    1,
                    "gpio_demo: line 79: may not read /sys/class/gpio/gpio79/value: EACCES"}),
    [](const testing::TestParamInfo<ExampleCase>& test_case) {
        // GoogleTest takes only letters, digits and underscores in a case name, and the names must
        // differ. So "chip-at-512.toml" loses its ending and its dashes, and the index keeps its
        // three uses apart as chip_at_512_0, chip_at_512_1 and chip_at_512_2.
        std::string name = test_case.param.scenario;
        name = name.substr(0, name.find('.'));
        for (char& c : name) {
            c = c == '-' ? '_' : c;
        }
        return name + "_" + std::to_string(test_case.index);
    });

// ---- --check: what the kernel shows of the module's lines, touching nothing ------------------

// A board without [debugfs] has no /sys/kernel/debug/gpio, as for a user who is not root:
// whether a line that is not exported is held cannot be told.
std::string consumer_finding(int line, const std::string& role) {
    // A finding of this kind alone makes the check end with 3; a problem beside it takes
    // precedence and makes it 1. The role is the part the line plays in the module and is repeated
    // in every finding about it.
    return "cannot tell: line " + std::to_string(line) + " (" + role +
           "): whether a kernel driver or another program holds it: /sys/kernel/debug/gpio "
           "cannot be read (it needs root and a mounted debugfs); if one does, the test's "
           "export fails with EBUSY\n";
}

// An exported line is sysfs's, and so nobody else's, debugfs or not.
std::string held_by_sysfs(int line, const std::string& role) {
    // For cases where debugfs is not readable. Where it is, the check words this finding more
    // briefly, and that case spells its text out.
    return "ok: line " + std::to_string(line) + " (" + role +
           "): held by sysfs (exported), so by nobody else\n";
}

// The chip's name is made from its base, as sysfs names it: base 512 gives gpiochip512. The label
// has to match the scenario's, "simboard" being that of the default board.
std::string on_chip(int line, const std::string& role, int base, int ngpio, const char* label) {
    return "ok: line " + std::to_string(line) + " (" + role + "): on gpiochip" +
           std::to_string(base) + " (base " + std::to_string(base) + ", ngpio " +
           std::to_string(ngpio) + ", label \"" + label + "\")\n";
}

// What only the export and the test's writes show is told as such.
std::string not_exported(int line, const std::string& role) {
    const std::string who = "line " + std::to_string(line) + " (" + role + "): ";
    // The roles "output" and "indicator" are driven; the others used here (signal, switch, data,
    // clock) are read. A new driven role has to be added here, or the expected text will claim the
    // direction "in" for it.
    const bool output = role == "output" || role == "indicator";
    // Three findings in a fixed order: a note, an ok and a cannot tell. The last one keeps a check
    // of lines not yet exported from ending with 0, however good the rest looks.
    return "note: " + who + "not exported: the test exports it\nok: " + who +
           "allowed to write /sys/class/gpio/export\ncannot tell: " + who +
           "whether the kernel takes its direction \"" + (output ? "out" : "in") +
           "\" and whether it can signal edges (without an edge file the test's write of "
           "\"none\" fails): both show once it is exported\n";
}

// An exported line whose files all answer.
std::string exported(int line, const std::string& role, const std::string& direction) {
    // Takes the direction the line has now, which decides the value finding: "in" expects the
    // value to be read, here as 0, and any other direction expects leave to write it. It covers
    // only lines without a fault; cases with a refused file write their findings out one by one.
    const std::string who = "line " + std::to_string(line) + " (" + role + "): ";
    return "ok: " + who + "exported\nnote: " + who + "direction now \"" + direction +
           "\"\nok: " + who + "allowed to write its direction\n" +
           (direction == "in" ? "ok: " + who + "value readable (reads 0)\n"
                              : "ok: " + who + "allowed to write its value\n") +
           "ok: " + who + "can signal edges (it has an edge file)\n";
}

const std::string kExported79And82 = R"([[line]]
number = 79
exported = true
[[line]]
number = 82
exported = true
direction = "out"
)";

// The args must begin with "-s" and the module's name, since the test takes the name from the
// second place to build the option line. Further options go after them.
struct CheckCase {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    int status;
    std::string findings;          // standard output after the option line
    // Off by default, so cases about GPIO lines leave it out. The cases whose I2C node does not
    // exist leave it out as well: the open fails before any address is selected, and they can run
    // under qemu-user.
    bool selects_address = false;  // an I2C_SLAVE ioctl, which qemu-user does not pass on
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckOption : public testing::TestWithParam<CheckCase> {};

// Holds a check to its promise from two sides: the findings must match to the letter, and the
// board's log must show no write, no I2C write and no pause, whatever the outcome.
TEST_P(CheckOption, ReportsEachFindingAndWritesNothing) {
    const CheckCase& c = GetParam();
    if (c.selects_address && testing_board::testing_other_build()) {
        GTEST_SKIP() << "qemu-user passes no i2c-dev ioctl to the host";
    }
    std::vector<std::string> command = {gpio_demo_path(), "--check"};
    command.insert(command.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.scenario = c.scenario;
    RunResult run = run_on_board(command, options);
    EXPECT_EQ(run.status, c.status) << run.err;
    // A problem is a finding like the others and goes to standard output, so a failing check has
    // its whole report here and leaves standard error empty.
    EXPECT_EQ(run.out, option_line(c.args[1]) + c.findings);
    EXPECT_EQ(run.err, "");
    // An export is a write as well, so this also shows that a line not yet exported stays so. It
    // is the reason why some findings can only be "cannot tell".
    EXPECT_TRUE(run.ops("write").empty()) << "a check stored something";
    EXPECT_TRUE(run.ops("i2c_write").empty()) << "a check sent an I2C write";
    // The run's announcement of three seconds and the pauses of its routine belong to the test
    // proper; a check has to answer without them.
    EXPECT_TRUE(run.sleeps().empty()) << "a check paused";
}

// The status follows from the findings: 1 with any problem, 3 with a cannot tell but no problem, 0
// otherwise. So an unexported line on a good chip gives 3, and the same line with a holder known
// from debugfs gives 1. For the converter, the address tells the pins: 0x4b - 0x48 = 3, binary
// 011, hence A2 A1 A0 at 0 1 1. A chip found at such an address is only a note and the check still
// ends with 1, because the demo talks to 0x48.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOption,
    testing::Values(
        CheckCase{"LinesNotYetExported",
                  "",
                  {"-s", "flame"},
                  3,
                  on_chip(79, "signal", 0, 128, "simboard") + consumer_finding(79, "signal") +
                      not_exported(79, "signal") + on_chip(82, "indicator", 0, 128, "simboard") +
                      consumer_finding(82, "indicator") + not_exported(82, "indicator")},
        CheckCase{"ExportedLines",
                  kExported79And82,
                  {"-s", "flame"},
                  0,
                  on_chip(79, "signal", 0, 128, "simboard") + held_by_sysfs(79, "signal") +
                      exported(79, "signal", "in") + on_chip(82, "indicator", 0, 128, "simboard") +
                      held_by_sysfs(82, "indicator") + exported(82, "indicator", "out")},
        CheckCase{"ChipAtBase512",
                  kChip512,
                  {"-s", "relay"},
                  1,
                  "problem: line 79 (output): on no GPIO chip; the chips are gpiochip512 (base "
                  "512, ngpio 128, label \"pinctrl-bcm2711\"); counted from gpiochip512's base, "
                  "as kernels now number the lines, line 591 is gpiochip512's offset 79\n" +
                      consumer_finding(79, "output") + not_exported(79, "output")},
        // The check names the cause the run names (AKernelWithoutSysfsGpioIsNamed).
        CheckCase{"AKernelWithoutSysfsGpio",
                  "[sysfs]\ngpio = false\n",
                  {"-s", "relay", "--interface", "sysfs"},
                  1,
                  "problem: line 79 (output): there is no /sys/class/gpio: this kernel has no "
                  "sysfs GPIO interface (CONFIG_GPIO_SYSFS); its lines are reached only through "
                  "/dev/gpiochip0, the GPIO character device (libgpiod's gpioinfo lists them)\n"},
        CheckCase{"ChipAtBase512WithLines",
                  kChip512,
                  {"-s", "relay", "--lines", "591"},
                  3,
                  on_chip(591, "output", 512, 128, "pinctrl-bcm2711") +
                      consumer_finding(591, "output") + not_exported(591, "output")},
        CheckCase{"ReadOnlyFiles",
                  kExported79And82 + "[permissions]\nreadonly = true\n",
                  {"-s", "relay"},
                  1,
                  on_chip(79, "output", 0, 128, "simboard") + held_by_sysfs(79, "output") +
                      "ok: line 79 (output): exported\n"
                      "note: line 79 (output): direction now \"in\"\n"
                      "problem: line 79 (output): not allowed to write its direction: EACCES "
                      "(Permission denied): " +
                      kUdevHint +
                      "\ncannot tell: line 79 (output): whether the kernel lets its direction "
                      "change from \"in\" to \"out\": only the test's write shows it"
                      "\nproblem: line 79 (output): not allowed to write its value: EACCES "
                      "(Permission denied): " +
                      kUdevHint +
                      "\nok: line 79 (output): can signal edges (it has an edge file)\n"},
        CheckCase{"ValueTheUserMayNotRead",
                  kExported79And82 + fault("value", "open", "EACCES"),
                  {"-s", "pushbotton"},
                  1,
                  on_chip(79, "signal", 0, 128, "simboard") + held_by_sysfs(79, "signal") +
                      "ok: line 79 (signal): exported\n"
                      "note: line 79 (signal): direction now \"in\"\n"
                      "ok: line 79 (signal): allowed to write its direction\n"
                      "problem: line 79 (signal): value not readable: EACCES (Permission "
                      "denied): " +
                      kUdevHint +
                      "\nok: line 79 (signal): can signal edges (it has an edge file)\n"},
        // With /sys/kernel/debug/gpio to read, the holder of each line is known.
        CheckCase{"HolderNamedByTheKernel",
                  kDebugfs + "[[line]]\nnumber = 79\nconsumer = \"led0\"\n",
                  {"-s", "relay"},
                  1,
                  on_chip(79, "output", 0, 128, "simboard") +
                      "problem: line 79 (output): held by \"led0\" (a kernel driver or another "
                      "program): its export fails with EBUSY\n" +
                      not_exported(79, "output")},
        CheckCase{"HolderWithoutAName",
                  kDebugfs + "[[line]]\nnumber = 79\nbusy = true\n",
                  {"-s", "relay"},
                  1,
                  on_chip(79, "output", 0, 128, "simboard") +
                      "problem: line 79 (output): held by a kernel driver or another program "
                      "that gave no name: its export fails with EBUSY\n" +
                      not_exported(79, "output")},
        CheckCase{"HeldBySysfsAndByNobody",
                  kDebugfs + "[[line]]\nnumber = 79\nexported = true\n",
                  {"-s", "flame"},
                  3,
                  on_chip(79, "signal", 0, 128, "simboard") +
                      "ok: line 79 (signal): held by sysfs (exported)\n" +
                      exported(79, "signal", "in") + on_chip(82, "indicator", 0, 128, "simboard") +
                      "ok: line 82 (indicator): no consumer holds it (/sys/kernel/debug/gpio)\n" +
                      not_exported(82, "indicator")},
        CheckCase{"ALineWithoutEdges",
                  "[[chip]]\nbase = 0\nngpio = 128\nno_edge = [79]\n[[line]]\nnumber = 79\n"
                  "exported = true\n",
                  {"-s", "hall"},
                  1,
                  on_chip(79, "signal", 0, 128, "gpio-0") + held_by_sysfs(79, "signal") +
                      "ok: line 79 (signal): exported\n"
                      "note: line 79 (signal): direction now \"in\"\n"
                      "ok: line 79 (signal): allowed to write its direction\n"
                      "ok: line 79 (signal): value readable (reads 0)\n"
                      "problem: line 79 (signal): has no edge file: it cannot signal edges, and "
                      "the test's write of \"none\" there fails\n"},
        CheckCase{"RotaryRoles",
                  "",
                  {"-s", "rotary"},
                  3,
                  on_chip(79, "switch", 0, 128, "simboard") + consumer_finding(79, "switch") +
                      not_exported(79, "switch") + on_chip(82, "data", 0, 128, "simboard") +
                      consumer_finding(82, "data") + not_exported(82, "data") +
                      on_chip(81, "clock", 0, 128, "simboard") + consumer_finding(81, "clock") +
                      not_exported(81, "clock")},
        CheckCase{"ConverterAnswers",
                  "[[device]]\ntype = \"pcf8591\"\n",
                  {"-s", "pcf8591"},
                  0,
                  "ok: /dev/i2c-0: opened for reading and writing\n"
                  "ok: address 0x48: a device answers\n",
                  true},
        CheckCase{"NothingAt0x48",
                  "",
                  {"-s", "pcf8591"},
                  1,
                  "ok: /dev/i2c-0: opened for reading and writing\n"
                  "problem: address 0x48: nothing answers: ENXIO (No such device or address): "
                  "check the wiring, the power and the address pins (A0-A2 low)\n"
                  "note: addresses 0x49-0x4f, where a PCF8591 with its address pins set "
                  "answers: nothing answers there either\n",
                  true},
        // Its address pins not all low: the converter is found where they put it.
        CheckCase{"ConverterAtAnotherAddress",
                  "[[device]]\ntype = \"pcf8591\"\naddress = 0x4b\n",
                  {"-s", "pcf8591"},
                  1,
                  "ok: /dev/i2c-0: opened for reading and writing\n"
                  "problem: address 0x48: nothing answers: ENXIO (No such device or address): "
                  "check the wiring, the power and the address pins (A0-A2 low)\n"
                  "note: address 0x4b: a device answers: a PCF8591 there has its address pins A2 "
                  "A1 A0 at 0 1 1; the demo asks 0x48 only, with all three low\n",
                  true},
        CheckCase{"ReadsThatBreakOff",
                  "[[device]]\ntype = \"pcf8591\"\n[[fault]]\npath = \"/dev/i2c-0\"\nop = "
                  "\"read\"\nerrno = \"EIO\"\ncount = 1\n",
                  {"-s", "pcf8591"},
                  1,
                  "ok: /dev/i2c-0: opened for reading and writing\n"
                  "problem: address 0x48: nothing answers: EIO (Input/output error): the transfer "
                  "broke off on the bus: check the wiring of SDA and SCL, their pull-up resistors "
                  "(to 3.3 V) and the address\n"
                  "note: addresses 0x49-0x4f, where a PCF8591 with its address pins set "
                  "answers: nothing answers there either\n",
                  true},
        // An SMBus-only adapter refuses the demo's plain transfers; SMBus still finds the chip.
        CheckCase{"SmbusOnlyAdapter",
                  "[i2c]\nadapter = \"smbus\"\n[[device]]\ntype = \"pcf8591\"\n",
                  {"-s", "pcf8591"},
                  1,
                  "ok: /dev/i2c-0: opened for reading and writing\n"
                  "problem: /dev/i2c-0: the adapter cannot make plain I2C transfers (I2C_FUNCS: "
                  "SMBus only), which the PCF8591 demo needs\n"
                  "note: address 0x48: a device answers an SMBus receive byte\n",
                  true},
        CheckCase{"SmbusOnlyAdapterWithNothingAt0x48",
                  "[i2c]\nadapter = \"smbus\"\n",
                  {"-s", "pcf8591"},
                  1,
                  "ok: /dev/i2c-0: opened for reading and writing\n"
                  "problem: /dev/i2c-0: the adapter cannot make plain I2C transfers (I2C_FUNCS: "
                  "SMBus only), which the PCF8591 demo needs\n"
                  "note: address 0x48: nothing answers an SMBus receive byte either: ENXIO (No "
                  "such device or address)\n",
                  true},
        CheckCase{"AddressOwnedByADriver",
                  "[[device]]\ntype = \"pcf8591\"\ndriver_owned = true\n",
                  {"-s", "pcf8591"},
                  1,
                  "ok: /dev/i2c-0: opened for reading and writing\n"
                  "problem: address 0x48: cannot be selected: EBUSY (Device or resource busy): a "
                  "kernel driver owns this address\n",
                  true},
        CheckCase{"NoAdapter",
                  "[i2c]\npresent = false\n",
                  {"-s", "pcf8591"},
                  1,
                  "problem: /dev/i2c-0: cannot be opened for reading and writing: ENOENT (No "
                  "such file or directory): the I2C adapter is not enabled, or the i2c-dev "
                  "module is not loaded\n"},
        // The header's I2C on bus 1, as on a Raspberry Pi: --i2c-bus 1 finds the converter;
        // without it the check names bus 0's missing node and the node there is.
        CheckCase{"ConverterOnBus1",
                  "[i2c]\nbus = 1\n[[device]]\ntype = \"pcf8591\"\n",
                  {"-s", "pcf8591", "--i2c-bus", "1"},
                  0,
                  "ok: /dev/i2c-1: opened for reading and writing\n"
                  "ok: address 0x48: a device answers\n",
                  true},
        CheckCase{"ConverterOnBus1AskedOnBus0",
                  "[i2c]\nbus = 1\n[[device]]\ntype = \"pcf8591\"\n",
                  {"-s", "pcf8591"},
                  1,
                  "problem: /dev/i2c-0: cannot be opened for reading and writing: ENOENT (No "
                  "such file or directory): the I2C adapter is not enabled, or the i2c-dev "
                  "module is not loaded\n"
                  "note: the I2C adapters here are /dev/i2c-1: --i2c-bus N checks the converter "
                  "on /dev/i2c-N\n"},
        CheckCase{"ConverterOnBus0AskedOnBus3",
                  "[[device]]\ntype = \"pcf8591\"\n",
                  {"-s", "pcf8591", "--i2c-bus=3"},
                  1,
                  "problem: /dev/i2c-3: cannot be opened for reading and writing: ENOENT (No "
                  "such file or directory): the I2C adapter is not enabled, or the i2c-dev "
                  "module is not loaded\n"
                  "note: the I2C adapters here are /dev/i2c-0: --i2c-bus N checks the converter "
                  "on /dev/i2c-N\n"},
        CheckCase{"NothingAt0x48OnBus1",
                  "[i2c]\nbus = 1\n",
                  {"-s", "pcf8591", "--i2c-bus", "1"},
                  1,
                  "ok: /dev/i2c-1: opened for reading and writing\n"
                  "problem: address 0x48: nothing answers: ENXIO (No such device or address): "
                  "check the wiring, the power and the address pins (A0-A2 low)\n"
                  "note: addresses 0x49-0x4f, where a PCF8591 with its address pins set "
                  "answers: nothing answers there either\n",
                  true}),
    [](const testing::TestParamInfo<CheckCase>& test_case) { return test_case.param.name; });

// Faults that only the run's export and writes show: the check says it cannot tell, with a
// status of its own, never ok with 0, and the run then fails.
struct UntoldCase {
    // The name becomes the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    std::string scenario;
    std::string device;
    std::string untold;  // the check's line that says what it cannot tell, as it begins
};

void PrintTo(const UntoldCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckCannotTell : public testing::TestWithParam<UntoldCase> {};

// Runs the tool twice on the same scenario, first as a check and then for real. The pair matters:
// the check has to admit the gap, and the run has to prove that the gap hid a real fault.
TEST_P(CheckCannotTell, WhatOnlyTheRunShowsAndTheRunFails) {
    const UntoldCase& c = GetParam();
    RunOptions options;
    options.scenario = c.scenario;
    RunResult check = run_on_board({gpio_demo_path(), "--check", "-s", c.device}, options);
    EXPECT_EQ(check.status, 3) << check.out;
    // The status alone would not show this: a check that guessed at the fault and reported it as a
    // problem would be claiming what it has no means of seeing.
    EXPECT_EQ(check.out.find("problem:"), std::string::npos) << check.out;
    // The newline in front ties the text to the start of a line. It can always be there, because
    // the option line comes before the first finding.
    EXPECT_NE(check.out.find("\ncannot tell: line 79 (" + c.untold), std::string::npos)
        << check.out;
    // The same options are used again, so the only difference between the two runs is --check.
    RunResult run = run_on_board({gpio_demo_path(), "-s", c.device}, options);
    EXPECT_EQ(run.status, 1) << run.err;
}

// The two direction cases differ in what the check can see. Before the export it cannot say
// whether the direction is taken at all; on an exported line it knows the present direction, "in",
// and leaves open only the change to "out". The expected wording differs for that reason although
// the injected fault is the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCannotTell,
    testing::Values(
        UntoldCase{"ABusyLineWithoutDebugfs", kBusyLine, "pushbotton",
                   "signal): whether a kernel driver or another program holds it"},
        UntoldCase{"NoEdgeFileBeforeTheExport", "[[chip]]\nbase = 0\nngpio = 128\nno_edge = [79]\n",
                   "relay",
                   "output): whether the kernel takes its direction \"out\" and whether "
                   "it can signal edges"},
        UntoldCase{"ADirectionTheKernelRefusesBeforeTheExport", fault("direction", "write", "EIO"),
                   "relay", "output): whether the kernel takes its direction \"out\""},
        UntoldCase{"ADirectionChangeTheKernelRefuses",
                   "[[line]]\nnumber = 79\nexported = true\n" + fault("direction", "write", "EIO"),
                   "relay",
                   "output): whether the kernel lets its direction change from \"in\" to "
                   "\"out\""}),
    [](const testing::TestParamInfo<UntoldCase>& test_case) { return test_case.param.name; });

// Looks at what the check does on the bus, which its findings do not show. The probe has to be a
// plain read, as it sends no data byte that could alter the converter.
TEST(CheckOption, TheConverterIsProbedWithOneByteReadOnAnAdapterOfPlainI2c) {
    if (testing_board::testing_other_build()) {
        GTEST_SKIP() << "qemu-user passes no i2c-dev ioctl to the host";
    }
    RunOptions options;
    options.scenario = "[[device]]\ntype = \"pcf8591\"\n";
    RunResult run = run_on_board({gpio_demo_path(), "--check", "-s", "pcf8591"}, options);
    const auto requests = run.ops("ioctl", "/dev/i2c-0");
    // Exactly two requests: the address is selected first, then the adapter is asked what it can
    // do. A third would mean that the check also tried SMBus, which is meant for adapters that
    // cannot make plain transfers.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].value("request", ""), "I2C_SLAVE");
    // The default passed to value() is a number here, so the logged argument is compared as a
    // number, 0x48, and not as text.
    EXPECT_EQ(requests[0].value("arg", 0), 0x48);
    EXPECT_EQ(requests[1].value("request", ""), "I2C_FUNCS");
    const auto reads = run.ops("i2c_read");
    // One answer at 0x48 settles the question, so neither a second read nor a search of 0x49 to
    // 0x4f may follow. The size is asserted because the entry is indexed next.
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_EQ(reads[0].value("count", 0), 1);
}

}  // namespace
