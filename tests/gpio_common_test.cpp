// SPDX-License-Identifier: MIT
// Line access through sysfs, called function by function on the simulated board: what
// reaches each file, what is printed and what each call returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"

using testing_board::call_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

const std::string kExport = "/sys/class/gpio/export";
const std::string kUnexport = "/sys/class/gpio/unexport";

// line_file(79, "edge") gives /sys/class/gpio/gpio79/edge, the form in which the board's log names
// the file.
std::string line_file(int line, const std::string& attribute) {
    return "/sys/class/gpio/gpio" + std::to_string(line) + "/" + attribute;
}

RunOptions with_scenario(const std::string& scenario) {
    RunOptions options;
    options.scenario = scenario;
    return options;
}

// Results that modcall reported for calls of one function, in call order.
std::vector<long> results(const RunResult& run, const std::string& function) {
    // The " = " in the prefix keeps similar names apart: a search for set_value passes over
    // "set_value_text = 1". A line counts only if the prefix stands at its very start, and
    // std::stol throws if no number follows it.
    std::vector<long> found;
    const std::string prefix = function + " = ";
    for (const std::string& line : testing_board::modcall_lines(run)) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(std::stol(line.substr(prefix.size())));
        }
    }
    return found;
}

// Expects exactly one reported call. With none, or with several, it gives -999, a value no test
// here expects, so a call that never ran fails its comparison instead of passing as 0.
long result(const RunResult& run, const std::string& function) {
    auto found = results(run, function);
    return found.size() == 1 ? found[0] : -999;
}

// A line already exported before the program starts, held at a level.
std::string exported_input(int line, int level) {
    // The fragment starts with its own table header and ends with a newline, so another table such
    // as kReadFault can be appended to it to form one scenario.
    return "[[line]]\nnumber = " + std::to_string(line) +
           "\nexported = true\ndirection = \"in\"\nmodel = \"level\"\nlevel = " +
           std::to_string(level) + "\n";
}

// ---- gpio_init: export, direction and edge -------------------------------------------------

TEST(GpioInit, ExportsALineWhoseDirectoryIsMissing) {
    auto run = call_on_board({"gpio_init", "79", "2", "1"});
    EXPECT_EQ(result(run, "gpio_init"), 0);
    // The export number arrives with a newline, while the direction and edge texts below have
    // none; the comparisons are exact, so both forms are fixed here.
    EXPECT_EQ(run.writes(kExport), std::vector<std::string>{"79\n"});
    EXPECT_EQ(run.writes(line_file(79, "direction")), std::vector<std::string>{"out"});
    EXPECT_EQ(run.writes(line_file(79, "edge")), std::vector<std::string>{"none"});
    EXPECT_EQ(run.out, "");
}

TEST(GpioInit, SkipsTheExportOfAnExportedLineAndWritesItsSettingsAgain) {
    auto run = call_on_board({"gpio_init", "79", "1", "1"}, with_scenario(exported_input(79, 0)));
    EXPECT_EQ(result(run, "gpio_init"), 0);
    // Looking for opens is stricter than looking for writes: it also rules out a call that opens
    // the export file and then stores nothing.
    EXPECT_TRUE(run.ops("open", kExport).empty());
    EXPECT_EQ(run.writes(line_file(79, "direction")), std::vector<std::string>{"in"});
    EXPECT_EQ(run.writes(line_file(79, "edge")), std::vector<std::string>{"none"});
}

TEST(GpioInit, ASecondCallOnTheSameLineDoesNotExportAgain) {
    // A "," word separates calls made within one run, so the second gpio_init meets the line as
    // the first one left it.
    auto run = call_on_board({"gpio_init", "79", "1", "1", ",", "gpio_init", "79", "2", "1"});
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces. Lists of one element do without them.
    EXPECT_EQ(results(run, "gpio_init"), (std::vector<long>{0, 0}));
    EXPECT_EQ(run.writes(kExport), std::vector<std::string>{"79\n"});
    EXPECT_EQ(run.writes(line_file(79, "direction")), (std::vector<std::string>{"in", "out"}));
}

// One pair of settings and the texts it must put in the two files; the numbers outside the known
// ranges have an empty list.
struct SettingsCase {
    const char* name;
    int direction;
    int edge;
    std::vector<std::string> direction_writes;  // empty: the file is not even opened
    std::vector<std::string> edge_writes;
};

// GoogleTest finds this overload through the type's namespace and uses it to show the parameter by
// name; without it a failure would print the struct's raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class GpioInitSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(GpioInitSettings, WritesExactlyTheTextOfEachKnownValue) {
    const SettingsCase& c = GetParam();
    auto run =
        call_on_board({"gpio_init", "79", std::to_string(c.direction), std::to_string(c.edge)});
    EXPECT_EQ(result(run, "gpio_init"), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.writes(line_file(79, "direction")), c.direction_writes);
    EXPECT_EQ(run.writes(line_file(79, "edge")), c.edge_writes);
    // One open per expected text. For Direction0 this means no open of the direction file, while
    // the edge file is still opened once and gets "none".
    EXPECT_EQ(run.ops("open", line_file(79, "direction")).size(), c.direction_writes.size());
    EXPECT_EQ(run.ops("open", line_file(79, "edge")).size(), c.edge_writes.size());
}

// Directions 0 and 3 lie just outside the known 1 and 2, and edges 0 and 5 just outside 1 to 4.
// Such a number leaves its own file alone, does not stop the other setting from being written, and
// still gives the result 0.
INSTANTIATE_TEST_SUITE_P(Values, GpioInitSettings,
                         testing::Values(SettingsCase{"InNone", 1, 1, {"in"}, {"none"}},
                                         SettingsCase{"OutNone", 2, 1, {"out"}, {"none"}},
                                         SettingsCase{"InRising", 1, 2, {"in"}, {"rising"}},
                                         SettingsCase{"InFalling", 1, 3, {"in"}, {"falling"}},
                                         SettingsCase{"InBoth", 1, 4, {"in"}, {"both"}},
                                         SettingsCase{"Direction0", 0, 1, {}, {"none"}},
                                         SettingsCase{"Direction3", 3, 1, {}, {"none"}},
                                         SettingsCase{"Edge0", 1, 0, {"in"}, {}},
                                         SettingsCase{"Edge5", 2, 5, {"out"}, {}}),
                         [](const testing::TestParamInfo<SettingsCase>& test_case) {
                             // The name becomes part of the test's full name, so it has to be
                             // unique within the suite and free of spaces and punctuation.
                             return test_case.param.name;
                         });

TEST(GpioInit, ATextTheKernelRefusesIsToldOnStandardError) {
    // An edge on an output line: the kernel answers EIO when the text is flushed at closing.
    // The result stays 0 and standard output stays empty; standard error names the file,
    // the text and the errno.
    auto run = call_on_board({"gpio_init", "79", "2", "2"});
    EXPECT_EQ(result(run, "gpio_init"), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testing_board::product_errors(run),
              "gpio_demo: line 79: the kernel refused \"rising\" in /sys/class/gpio/gpio79/edge: "
              "EIO (Input/output error): an output line cannot signal edges\n");
    auto writes = run.ops("write", line_file(79, "edge"));
    // The assertion ends the test here if the count is wrong, so that writes[0] below is never
    // taken from an empty list.
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0]["bytes"], "rising");
    EXPECT_EQ(writes[0]["errno"], "EIO");
}

TEST(GpioInit, ADirectionFileThatCannotBeOpenedEndsTheCallBeforeTheEdge) {
    // Only the opening of the direction file is made to fail. Since gpio_init sets the direction
    // before the edge, the edge file must then stay unopened.
    auto run = call_on_board({"gpio_init", "79", "1", "1"}, with_scenario(R"(
[[fault]]
path = "/sys/class/gpio/gpio79/direction"
op = "open"
errno = "EACCES"
)"));
    EXPECT_EQ(result(run, "gpio_init"), -1);
    EXPECT_EQ(run.out, "open /sys/class/gpio/gpio79/direction fail\n");
    EXPECT_TRUE(run.ops("open", line_file(79, "edge")).empty());
}

TEST(GpioInit, ALineWithoutAnEdgeFileFailsAtTheEdge) {
    auto run = call_on_board({"gpio_init", "81", "1", "1"}, with_scenario(R"(
[[chip]]
base = 0
ngpio = 128
no_edge = [81]
)"));
    EXPECT_EQ(result(run, "gpio_init"), -1);
    EXPECT_EQ(run.out, "open /sys/class/gpio/gpio81/edge fail\n");
    EXPECT_EQ(run.writes(line_file(81, "direction")), std::vector<std::string>{"in"});
    EXPECT_TRUE(run.writes(line_file(81, "edge")).empty());
}

// ---- read_value ------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string scenario;
    long expected;
    std::string printed;
    size_t reads;  // read requests that reach the value file
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadValue : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadValue, GivesTheLevelOrMinusOneAfterItsFailureLine) {
    const ReadCase& c = GetParam();
    // Only the read_value result is compared here; the scenario alone decides which way the call
    // ends.
    auto run =
        call_on_board({"read_value", "79", ",", "open_descriptors"}, with_scenario(c.scenario));
    EXPECT_EQ(result(run, "read_value"), c.expected);
    EXPECT_EQ(run.out, c.printed);
    EXPECT_EQ(run.ops("read", line_file(79, "value")).size(), c.reads);
}

// Appended to a line's scenario, this makes the read fail while the open still succeeds, which
// separates the two failure paths of read_value.
const std::string kReadFault = R"(
[[fault]]
path = "/sys/class/gpio/gpio79/value"
op = "read"
errno = "EIO"
)";

// NotExported fails at the open, so no read request reaches the file and the count is 0. Both read
// failures count 1, because the request was made and refused. A -1 in the sequence model acts as a
// failing read, with the same result and text as the injected EIO.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValue,
    testing::Values(
        ReadCase{"LevelOne", exported_input(79, 1), 1, "", 1},
        ReadCase{"LevelZero", exported_input(79, 0), 0, "", 1},
        ReadCase{"NotExported", "", -1, "open /sys/class/gpio/gpio79/value fail, line:185\n", 0},
        ReadCase{"ReadFault", exported_input(79, 1) + kReadFault, -1, "read failed!, return 0\n",
                 1},
        ReadCase{"SequenceFailure",
                 "[[line]]\nnumber = 79\nexported = true\nmodel = \"sequence\"\nvalues = [-1]\n",
                 -1, "read failed!, return 0\n", 1}),
    [](const testing::TestParamInfo<ReadCase>& test_case) { return test_case.param.name; });

// The sequence model moves to its next value between reads, so a level kept from an earlier call
// would show up as a wrong 0 or 1.
TEST(ReadValue, ReadsTheFileAnewEachCall) {
    auto run =
        call_on_board({"read_value", "79", ",", "read_value", "79", ",", "read_value", "79"},
                      with_scenario("[[line]]\nnumber = 79\nexported = true\nmodel = \"sequence\"\n"
                                    "values = [1, 0, 1]\n"));
    EXPECT_EQ(results(run, "read_value"), (std::vector<long>{1, 0, 1}));
    EXPECT_EQ(run.ops("open", line_file(79, "value")).size(), 3U);
    // Each call makes one read request from the start, and no second one to find the end.
    auto reads = run.ops("read", line_file(79, "value"));
    ASSERT_EQ(reads.size(), 3U);
    for (const auto& read : reads) {
        // An entry without an offset stands for a read from the start of the file; compare the
        // second get_voltage read, whose entry carries offset 2.
        EXPECT_FALSE(read.contains("offset")) << read;
    }
    EXPECT_EQ(reads[1]["bytes"], "0\n");
}

// ---- set_value(int, int) and set_value(int, char*) --------------------------------------------

struct ShellWriteCase {
    // The text includes the newline the shell command adds, and level_after is what read_value
    // then finds on the line.
    int value;
    std::string written;
    long level_after;
};

void PrintTo(const ShellWriteCase& c, std::ostream* os) {
    *os << c.value;
}

class SetValueByShell : public testing::TestWithParam<ShellWriteCase> {};

TEST_P(SetValueByShell, PassesTheValueUnchangedToTheShell) {
    const ShellWriteCase& c = GetParam();
    auto run = call_on_board({"gpio_init", "82", "2", "1", ",", "set_value", "82",
                              std::to_string(c.value), ",", "read_value", "82"});
    EXPECT_EQ(result(run, "set_value"), 1);
    EXPECT_EQ(run.writes(line_file(82, "value")), std::vector<std::string>{c.written});
    EXPECT_EQ(result(run, "read_value"), c.level_after);
    EXPECT_EQ(run.out, "");
}

// The 5 shows that the number is passed on as it is: the file receives "5\n", and the board takes
// a nonzero value as high, so the level reads back as 1.
INSTANTIATE_TEST_SUITE_P(Values, SetValueByShell,
                         testing::Values(ShellWriteCase{0, "0\n", 0}, ShellWriteCase{1, "1\n", 1},
                                         ShellWriteCase{5, "5\n", 1}),
                         [](const testing::TestParamInfo<ShellWriteCase>& test_case) {
                             return "Value" + std::to_string(test_case.param.value);
                         });

// A plain TEST may share its name with the parameterised class because the instantiated cases are
// registered under Values/SetValueByShell.
TEST(SetValueByShell, ReturnsOneWhenTheCommandFails) {
    auto run = call_on_board({"set_value", "82", "1"});
    EXPECT_EQ(result(run, "set_value"), 1);
    EXPECT_EQ(run.out, "");
    // Only the shell complains, on standard error.
    EXPECT_NE(run.err.find("gpio82/value"), std::string::npos) << run.err;
}

TEST(SetValueText, WritesTheTextVerbatimInOneStore) {
    auto run = call_on_board(
        {"gpio_init", "82", "2", "1", ",", "set_value_text", "82", "1", ",", "read_value", "82"});
    EXPECT_EQ(result(run, "set_value_text"), 1);
    // No newline here, unlike the "1\n" that set_value sends through the shell.
    EXPECT_EQ(run.writes(line_file(82, "value")), std::vector<std::string>{"1"});
    EXPECT_EQ(result(run, "read_value"), 1);
}

// If the text were used as a printf format, %d and %s would be replaced before reaching the file;
// the logged bytes show that they arrive untouched. The refusal with EINVAL is visible only in the
// board's log, since the result is already the 1 of a successful call.
TEST(SetValueText, APercentSignIsNotInterpretedAndARefusalAtClosingGoesUnreported) {
    auto run = call_on_board({"gpio_init", "82", "2", "1", ",", "set_value_text", "82", "%d%s"});
    EXPECT_EQ(result(run, "set_value_text"), 1);
    auto writes = run.ops("write", line_file(82, "value"));
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0]["bytes"], "%d%s");
    EXPECT_EQ(writes[0]["errno"], "EINVAL");
    EXPECT_EQ(run.out, "");
}

TEST(SetValueText, ALineThatIsNotExportedPrintsItsFailureLine) {
    auto run = call_on_board({"set_value_text", "82", "1"});
    // Failure is 0 and success 1 for this function, whereas read_value reports failure as -1.
    EXPECT_EQ(result(run, "set_value_text"), 0);
    EXPECT_EQ(run.out, "open /sys/class/gpio/gpio82/value fail, line:124\n");
}

// ---- set_voltage and get_voltage on a caller's stream or descriptor ---------------------------

TEST(SetVoltage, ANullStreamGivesMinusOne) {
    auto run = call_on_board({"set_voltage", "null", "1"});
    EXPECT_EQ(result(run, "set_voltage"), -1);
    // Called without a path, ops looks at writes to every file on the board.
    EXPECT_TRUE(run.ops("write").empty());
}

TEST(SetVoltage, WritesOneDigitPerCallWithoutNewline) {
    // One stream serves all three values. Any nonzero value becomes the digit 1, so -7, 0 and 1
    // arrive as "1", "0" and "1".
    auto run = call_on_board(
        {"gpio_init", "82", "2", "1", ",", "set_voltage", line_file(82, "value"), "-7", "0", "1"});
    EXPECT_EQ(result(run, "set_voltage"), 0);
    // The rewind after each digit hands it to the file as its own store.
    EXPECT_EQ(run.writes(line_file(82, "value")), (std::vector<std::string>{"1", "0", "1"}));
    EXPECT_EQ(run.out, "");
}

TEST(GetVoltage, ASecondCallReadsOnFromWhereTheFirstStopped) {
    // The last word is the number of calls made on the same descriptor, each reported as
    // "get_voltage call".
    auto run = call_on_board({"get_voltage", line_file(79, "value"), "2"},
                             with_scenario(exported_input(79, 1)));
    EXPECT_EQ(results(run, "get_voltage call"), (std::vector<long>{1, 0}));
    auto reads = run.ops("read", line_file(79, "value"));
    ASSERT_EQ(reads.size(), 2U);
    EXPECT_EQ(reads[0]["bytes"], "1\n");
    EXPECT_EQ(reads[1]["bytes"], "");
    // The first read consumed the two bytes of "1\n", so the second starts at offset 2, gets
    // nothing and yields 0 even though the line is high.
    EXPECT_EQ(reads[1]["offset"], 2);
}

TEST(GetVoltage, AFailedReadIsReportedOnStandardError) {
    auto run = call_on_board({"get_voltage", line_file(79, "value"), "1"},
                             with_scenario(exported_input(79, 1) + kReadFault));
    EXPECT_EQ(results(run, "get_voltage call"), std::vector<long>{-1});
    EXPECT_NE(run.err.find("read failed!\n: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// ---- gpio_release ----------------------------------------------------------------------------

TEST(GpioRelease, UnexportsTheLineAndReturnsTheCommandsStatus) {
    // The read_value after the release shows that the line's directory is really gone: it fails in
    // the same way as for a line never exported.
    auto run = call_on_board({"gpio_release", "79", ",", "read_value", "79"},
                             with_scenario(exported_input(79, 1)));
    EXPECT_EQ(result(run, "gpio_release"), 0);
    EXPECT_EQ(run.writes(kUnexport), std::vector<std::string>{"79\n"});
    EXPECT_EQ(result(run, "read_value"), -1);
    EXPECT_EQ(run.out, "open /sys/class/gpio/gpio79/value fail, line:185\n");
}

TEST(GpioRelease, ALineThatIsNotExportedGivesTheShellsFailureStatus) {
    auto run = call_on_board({"gpio_release", "79"});
    long status = result(run, "gpio_release");
    // system()'s status word: the shell exited normally with a nonzero code.
    EXPECT_NE(status, 0);
    // The low seven bits hold a terminating signal and the next byte the exit code. An exit code
    // of 1 gives the status 256: 256 & 0x7f is 0 and 256 >> 8 is 1. The exact code is left open,
    // as it depends on the shell.
    EXPECT_EQ(status & 0x7f, 0);
    EXPECT_NE((status >> 8) & 0xff, 0);
    auto writes = run.ops("write", kUnexport);
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0]["errno"], "EINVAL");
    EXPECT_EQ(run.out, "");
}

// ---- No descriptor stays open ----------------------------------------------------------------

struct RepeatCase {
    // call holds one complete call, function name first; the test repeats it and later looks up
    // its results by that name.
    const char* name;
    std::vector<std::string> call;
    std::string scenario;
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.name;
}

class NoDescriptorLeft : public testing::TestWithParam<RepeatCase> {};

TEST_P(NoDescriptorLeft, AfterManyCalls) {
    const RepeatCase& c = GetParam();
    // The word list becomes open_descriptors, then forty times the call, then open_descriptors
    // again, all in one process. A descriptor left open by each call would make the second count
    // 40 higher than the first.
    std::vector<std::string> calls = {"open_descriptors"};
    for (int i = 0; i < 40; ++i) {
        calls.emplace_back(",");
        calls.insert(calls.end(), c.call.begin(), c.call.end());
    }
    calls.insert(calls.end(), {",", "open_descriptors"});
    auto run = call_on_board(calls, with_scenario(c.scenario));
    auto counts = results(run, "open_descriptors");
    ASSERT_EQ(counts.size(), 2U) << run.err;
    EXPECT_EQ(counts[0], counts[1]);
    // Guards against an empty success: if the calls had not all run and reported, equal descriptor
    // counts would prove nothing.
    EXPECT_EQ(results(run, c.call[0]).size(), 40U);
}

const std::string kNoEdgeChip = "[[chip]]\nbase = 0\nngpio = 128\nno_edge = [81]\n";
const std::string kOutput82 = "[[line]]\nnumber = 82\nexported = true\ndirection = \"out\"\n";

INSTANTIATE_TEST_SUITE_P(
    Functions, NoDescriptorLeft,
    testing::Values(
        RepeatCase{"GpioInit", {"gpio_init", "79", "1", "1"}, ""},
        RepeatCase{"GpioInitWithoutEdgeFile", {"gpio_init", "81", "1", "1"}, kNoEdgeChip},
        RepeatCase{"ReadValue", {"read_value", "79"}, exported_input(79, 1)},
        RepeatCase{"ReadValueNotExported", {"read_value", "79"}, ""},
        RepeatCase{"ReadValueReadFault", {"read_value", "79"}, exported_input(79, 1) + kReadFault},
        RepeatCase{"SetValueByShell", {"set_value", "82", "1"}, kOutput82},
        RepeatCase{"SetValueText", {"set_value_text", "82", "1"}, kOutput82},
        RepeatCase{"SetValueTextNotExported", {"set_value_text", "82", "1"}, ""},
        RepeatCase{"GpioRelease", {"gpio_release", "79"}, ""}),
    [](const testing::TestParamInfo<RepeatCase>& test_case) { return test_case.param.name; });

}  // namespace
