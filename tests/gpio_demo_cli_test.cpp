// SPDX-License-Identifier: MIT
// gpio_demo's command line on the simulated board: what it prints, its exit status, its
// pauses, and which routine ran on which lines as the board saw them configured.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_run.h"

using testing_board::gpio_demo_path;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

// Pauses are compared in nanoseconds, so the 3 second wait is 3 * kSecond.
constexpr int64_t kSecond = 1000000000;
// Output is compared byte for byte, so the spacing counts, including the space before the newline
// in kNoOptions.
const std::string kAnnouncement = "test the device begins in 3 seconds.\n";
const std::string kNoOptions = "there is no options. \n";

// The text starts with the path under which the program was run, so it is built at run time. The
// tests compare it whole, which means that a change to an option's help must be repeated here.
std::string usage() {
    return "Usage: " + gpio_demo_path() +
           " [Options]\n\nOptions:\n-s devicename, device name list includes "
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
           "--interface sysfs|chardev, how the lines are reached: /sys/class/gpio, or the GPIO "
           "character device (the default where there is no /sys/class/gpio)\n"
           "--chip NAME|PATH, with the character device: the chip (gpiochip0), whose offsets or "
           "line names --lines gives\n"

           "-h, --help, this text; --version, the program's version\n";
}

// The program prints this line for each -s as it parses it, so a test expects one for every -s
// that comes before the point where parsing stops.
std::string option_line(const std::string& name) {
    return "optarg is " + name + ", kavrel_case: " + name + " \n";
}

// Runs the program with the given arguments placed after its path. The timeout bounds routines
// that would otherwise keep cycling; 60 seconds is meant for runs that end by themselves.
RunResult demo(const std::vector<std::string>& args, int timeout_s = 60) {
    std::vector<std::string> command = {gpio_demo_path()};
    command.insert(command.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout_s = timeout_s;
    return run_on_board(command, options);
}

// Each line the run set a direction on, with the text, in the order the board saw them.
std::vector<std::pair<int, std::string>> configured(const RunResult& run) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : run.ops("write")) {
        // Both lookups below and this one have a fallback, so an entry lacking a key gives an
        // empty text or -1 instead of throwing.
        const std::string path = entry.value("path", "");
        // "/direction" has ten characters, so the length check demands something in front of it.
        if (path.size() > 10 && path.ends_with("/direction")) {
            found.emplace_back(entry.value("line", -1), entry.value("bytes", ""));
        }
    }
    return found;
}

// ---- Runs that end in the usage text ---------------------------------------------------------

struct UsageCase {
    // Describes one run that must end in the usage text. The fields follow the order of the
    // output: what comes before the pause, whether the pause happens, then the two kinds of
    // message on standard error.
    const char* name;
    std::vector<std::string> args;
    std::string before_pause;  // option lines printed before the announcement or complaint
    bool announced;            // announcement, 3 s pause and "there is no options. "
    std::string complaint;     // getopt's complaint after the program name, or empty
    // The empty default lets the cases that fail during option handling leave this field out.
    std::string told{};        // what the program says of the name, after "gpio_demo: "
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class UsageRun : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageRun, PrintsTheUsageTextAndRunsNoRoutine) {
    const UsageCase& c = GetParam();
    auto run = demo(c.args);
    // The expected output is assembled in the order the program prints it: option lines, then the
    // announcement and complaint if there was a pause, then the usage text.
    std::string expected = c.before_pause;
    if (c.announced) {
        expected += kAnnouncement + kNoOptions;
    }
    expected += usage();
    EXPECT_EQ(run.out, expected);
    // The two messages have different prefixes: a complaint about the options starts with the path
    // the program was run by, the one about a device name with the fixed word gpio_demo.
    EXPECT_EQ(run.err, (c.complaint.empty() ? "" : gpio_demo_path() + ": " + c.complaint + "\n") +
                           (c.told.empty() ? "" : "gpio_demo: " + c.told + "\n"));
    EXPECT_EQ(run.status, 2);
    // A mistake in the options is reported at once; only a missing or unknown device name gets as
    // far as the 3 second pause.
    EXPECT_EQ(run.sleeps(),
              c.announced ? std::vector<int64_t>{3 * kSecond} : std::vector<int64_t>{});
    // Nothing touched the board's files.
    EXPECT_TRUE(run.ops("open").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageRun,
    testing::Values(
        UsageCase{"NoArguments",
                  {},
                  "",
                  true,
                  "",
                  "no device named: give one with -s (gpio_demo --list names them)"},
        UsageCase{"NameIsCaseSensitive",
                  {"-s", "Flame"},
                  option_line("Flame"),
                  true,
                  "",
                  "no device is called 'Flame' (gpio_demo --list names them)"},
        UsageCase{"EmptyName",
                  {"-s", ""},
                  option_line(""),
                  true,
                  "",
                  "no device is called '' (gpio_demo --list names them)"},
        UsageCase{"UnlistedName",
                  {"-s", "flames"},
                  option_line("flames"),
                  true,
                  "",
                  "no device is called 'flames' (gpio_demo --list names them)"},
        UsageCase{"UnknownOption", {"-x"}, "", false, "invalid option -- 'x'"},
        UsageCase{"MissingArgument", {"-s"}, "", false, "option requires an argument -- 's'"},
        UsageCase{"UnknownOptionAfterAName",
                  {"-s", "flame", "-x"},
                  option_line("flame"),
                  false,
                  "invalid option -- 'x'"},
        UsageCase{
            "LinesThatAreNoNumbers",
            {"--lines", "79,8x"},
            "",
            false,
            "--lines takes one to three line numbers such as 591,594,593 (or, with the character "
            "device, line names), not '79,8x'"},
        UsageCase{
            "FourLines",
            {"--lines=1,2,3,4", "-s", "rotary"},
            "",
            false,
            "--lines takes one to three line numbers such as 591,594,593 (or, with the character "
            "device, line names), not '1,2,3,4'"},
        UsageCase{"LinesOfTheWrongCount",
                  {"-s", "relay", "--lines", "591,594"},
                  option_line("relay"),
                  false,
                  "--lines: relay has 1 line, not 2"},
        UsageCase{"ARepeatedLine",
                  {"-s", "flame", "--lines", "79,79"},
                  option_line("flame"),
                  false,
                  "--lines: line 79 is given twice; each line of the module is a pin of its own"},
        UsageCase{"ARepeatedLineOfThree",
                  {"--lines=5,6,5", "-s", "rotary"},
                  "",
                  false,
                  "--lines: line 5 is given twice; each line of the module is a pin of its own"},
        UsageCase{"ARepeatedLineInACheck",
                  {"--check", "-s", "flame", "--lines", "591,591"},
                  option_line("flame"),
                  false,
                  "--lines: line 591 is given twice; each line of the module is a pin of its own"},
        UsageCase{
            "LinesWithoutNumbers", {"--lines"}, "", false, "option '--lines' requires an argument"},
        UsageCase{"AmbiguousAbbreviation",
                  {"--li"},
                  "",
                  false,
                  "option '--li' is ambiguous; possibilities: '--lines' '--list'"},
        UsageCase{"CheckWithoutAName",
                  {"--check"},
                  "",
                  false,
                  "--check needs -s with a device name of --list, not ''"},
        UsageCase{"EmptyChipName",
                  {"-s", "relay", "--chip", ""},
                  option_line("relay"),
                  false,
                  "--chip takes a chip's name, such as gpiochip0, or its path"},
        UsageCase{"UnknownInterface",
                  {"-s", "relay", "--interface", "gpiod"},
                  option_line("relay"),
                  false,
                  "--interface takes sysfs or chardev, not 'gpiod'"},
        UsageCase{"ChipWithSysfs",
                  {"-s", "relay", "--interface", "sysfs", "--chip", "gpiochip1"},
                  option_line("relay"),
                  false,
                  "--chip goes with the character device (--interface chardev)"},
        // Where /sys/class/gpio exists, sysfs is the way unless --interface says otherwise.
        UsageCase{"ChipWhereSysfsIs",
                  {"--check", "-s", "relay", "--chip", "gpiochip0"},
                  option_line("relay"),
                  false,
                  "--chip goes with the character device (--interface chardev)"},
        UsageCase{"ALineNameAfterANumberWithSysfs",
                  {"-s", "flame", "--lines", "79,GPIO18"},
                  option_line("flame"),
                  false,
                  "--lines: line names need the character device (--interface chardev), not "
                  "'GPIO18'"},
        UsageCase{"I2cBusThatIsNoNumber",
                  {"--check", "-s", "pcf8591", "--i2c-bus", "1x"},
                  option_line("pcf8591"),
                  false,
                  "--i2c-bus takes a bus number from 0 to 1048575, not '1x'"},
        UsageCase{"I2cBusThatIsNegative",
                  {"--check", "-s", "pcf8591", "--i2c-bus=-1"},
                  option_line("pcf8591"),
                  false,
                  "--i2c-bus takes a bus number from 0 to 1048575, not '-1'"},
        // One past i2c-dev's last minor.
        UsageCase{"I2cBusPastTheLast",
                  {"--check", "-s", "pcf8591", "--i2c-bus", "1048576"},
                  option_line("pcf8591"),
                  false,
                  "--i2c-bus takes a bus number from 0 to 1048575, not '1048576'"},
        UsageCase{"EmptyI2cBus",
                  {"--i2c-bus=", "--check", "-s", "pcf8591"},
                  "",
                  false,
                  "--i2c-bus takes a bus number from 0 to 1048575, not ''"},
        UsageCase{"I2cBusWithoutANumber",
                  {"--check", "-s", "pcf8591", "--i2c-bus"},
                  option_line("pcf8591"),
                  false,
                  "option '--i2c-bus' requires an argument"},
        // The bus is the converter's: a module's routine or check has none.
        UsageCase{"I2cBusForAModule",
                  {"-s", "flame", "--i2c-bus", "1"},
                  option_line("flame"),
                  false,
                  "--i2c-bus goes with --check -s pcf8591"},
        UsageCase{"I2cBusForTheConverterWithoutCheck",
                  {"-s", "pcf8591", "--i2c-bus", "1"},
                  option_line("pcf8591"),
                  false,
                  "--i2c-bus goes with --check -s pcf8591"},
        UsageCase{"I2cBusWithAList",
                  {"--list", "--check", "-s", "pcf8591", "--i2c-bus", "1"},
                  option_line("pcf8591"),
                  false,
                  "--i2c-bus goes with --check -s pcf8591"},
        UsageCase{"AbbreviationOfInterfaceAndI2cBus",
                  {"--i", "sysfs"},
                  "",
                  false,
                  "option '--i' is ambiguous; possibilities: '--interface' '--i2c-bus'"},
        UsageCase{"CheckOfAnUnknownName",
                  {"--check", "-s", "flames"},
                  option_line("flames"),
                  false,
                  "--check needs -s with a device name of --list, not 'flames'"}),
    [](const testing::TestParamInfo<UsageCase>& test_case) { return test_case.param.name; });

// ---- Help and version: asked for anywhere in the words, they are all that is printed ---------

struct HelpCase {
    // The flag picks which of the two texts is expected when both could apply.
    const char* name;
    std::vector<std::string> args;
    bool version;  // the version line, else the usage text
};

void PrintTo(const HelpCase& c, std::ostream* os) {
    *os << c.name;
}

class HelpRun : public testing::TestWithParam<HelpCase> {};

TEST_P(HelpRun, PrintsOnStandardOutputAndExits0) {
    const HelpCase& c = GetParam();
    auto run = demo(c.args);
    // The output is exactly one text: even with -s flame before --help no option line appears.
    EXPECT_EQ(run.out, c.version ? "gpio_demo 0.1.0\n" : usage());
    // An unknown option beside -h causes no complaint either, so the request for help must be
    // noticed before errors are reported.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.sleeps().empty());
    EXPECT_TRUE(run.ops("open").empty());
}

// Help outranks version, as --version -h shows, and both outrank --list. Abbreviations work as
// long as they fit one option only: --he and --vers do, unlike --li in the usage cases.
INSTANTIATE_TEST_SUITE_P(Cases, HelpRun,
                         testing::Values(HelpCase{"Short", {"-h"}, false},
                                         HelpCase{"Long", {"--help"}, false},
                                         HelpCase{"Abbreviated", {"--he"}, false},
                                         HelpCase{"AfterADevice", {"-s", "flame", "--help"}, false},
                                         HelpCase{"BesideABadOption", {"-x", "-h"}, false},
                                         HelpCase{"Version", {"--version"}, true},
                                         HelpCase{"VersionWithAList", {"--list", "--vers"}, true},
                                         HelpCase{"HelpBeforeVersion", {"--version", "-h"}, false}),
                         [](const testing::TestParamInfo<HelpCase>& test_case) {
                             return test_case.param.name;
                         });

// ---- Runs that reach a routine ---------------------------------------------------------------

struct RoutineCase {
    // An empty output has a second meaning: it marks a run that is cut off by the timeout, not one
    // that prints nothing.
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<int, std::string>> lines;  // direction written per line, in order
    std::string output;  // the whole output, or empty for a run stopped from outside
};

void PrintTo(const RoutineCase& c, std::ostream* os) {
    *os << c.name;
}

class RoutineRun : public testing::TestWithParam<RoutineCase> {};

// The relay routine reports once per cycle and makes ten cycles.
std::string relay_output() {
    std::string out;
    for (int i = 0; i < 10; ++i) {
        out += "the device relay is active.\n";
    }
    return out;
}

TEST_P(RoutineRun, ConfiguresTheRoutinesLines) {
    const RoutineCase& c = GetParam();
    // Routines of many cycles are stopped after a second: their set-up is what counts here.
    const bool runs_to_end = !c.output.empty();
    auto run = demo(c.args, runs_to_end ? 60 : 1);
    // The order counts as well as the directions: rotary must set 79, 82 and 81 in that sequence,
    // which is switch, data, clock.
    EXPECT_EQ(configured(run), c.lines);
    // Must hold before the first pause is read, since indexing an empty list would be undefined
    // behaviour.
    ASSERT_FALSE(run.sleeps().empty());
    EXPECT_EQ(run.sleeps()[0], 3 * kSecond);
    // Where a stopped run gets cut depends on timing, so its text and exit status are not
    // compared.
    if (runs_to_end) {
        EXPECT_EQ(run.out, c.output);
        EXPECT_EQ(run.status, 0);
    }
}

// Shared by hall and analoghall, which run the same routine with one signal line.
const std::vector<std::pair<int, std::string>> kInput79 = {{79, "in"}};

// In LastNameWins both names are echoed but only the relay's line is configured; flame would have
// set 79 to in and 82 to out. OtherArgumentsAreIgnored puts words on both sides of the option, so
// parsing must not stop at the first one. Buzzer ends by itself and prints nothing after the
// announcement. With --lines the numbers take the roles in the order of --list, so for flame 70
// becomes the signal input and 71 the indicator output.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoutineRun,
    testing::Values(
        RoutineCase{"Relay",
                    {"-s", "relay"},
                    {{79, "out"}},
                    option_line("relay") + kAnnouncement + relay_output()},
        RoutineCase{"NameInTheOptionsWord",
                    {"-srelay"},
                    {{79, "out"}},
                    option_line("relay") + kAnnouncement + relay_output()},
        RoutineCase{"LastNameWins",
                    {"-s", "flame", "-s", "relay"},
                    {{79, "out"}},
                    option_line("flame") + option_line("relay") + kAnnouncement + relay_output()},
        RoutineCase{"OtherArgumentsAreIgnored",
                    {"extra", "-s", "relay", "words"},
                    {{79, "out"}},
                    option_line("relay") + kAnnouncement + relay_output()},
        RoutineCase{
            "Buzzer", {"-s", "buzzer"}, {{79, "out"}}, option_line("buzzer") + kAnnouncement},
        RoutineCase{"Hall", {"-s", "hall"}, kInput79, ""},
        RoutineCase{"AnalogHall", {"-s", "analoghall"}, kInput79, ""},
        RoutineCase{"Rotary", {"-s", "rotary"}, {{79, "in"}, {82, "in"}, {81, "in"}}, ""},
        RoutineCase{
            "LinesGiven", {"-s", "flame", "--lines", "70,71"}, {{70, "in"}, {71, "out"}}, ""},
        RoutineCase{"RotaryLinesGivenInTheTablesOrder",
                    {"--lines=5,6,7", "-s", "rotary"},
                    {{5, "in"}, {6, "in"}, {7, "in"}},
                    ""}),
    [](const testing::TestParamInfo<RoutineCase>& test_case) { return test_case.param.name; });

TEST(RoutineRun, TheRelayPausesAfterTheAnnouncementAndThenOnceASecond) {
    auto run = demo({"-s", "relay"});
    // One pause after the announcement and two in each of the ten cycles make 21. The first is
    // then set to 3 seconds, the others stay at one.
    std::vector<int64_t> expected(21, kSecond);
    expected[0] = 3 * kSecond;
    EXPECT_EQ(run.sleeps(), expected);
    // Each cycle writes the line twice, so there is one write for every one-second pause.
    EXPECT_EQ(run.writes("/sys/class/gpio/gpio79/value").size(), 20U);
}

// ---- --list --------------------------------------------------------------------------------

TEST(ListOption, NamesEveryDeviceWithItsKindItsLinesAndTheirRoles) {
    // The whole table is compared, padding included: the name fills 16 columns and the kind 8. A
    // new device therefore needs a row here, and the count of 30 in the JSON test changes with it.
    auto run = demo({"--list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "flame           input   79 signal, 82 indicator\n"
              "relay           output  79 output\n"
              "pushbotton      input   79 signal\n"
              "shock           input   79 signal\n"
              "minireed        input   79 signal\n"
              "reed            input   79 signal, 82 indicator\n"
              "buzzer          output  79 output\n"
              "passivebuzzer   output  79 output\n"
              "twocolor        output  79 first, 82 second\n"
              "littletwocolor  output  79 first, 82 second\n"
              "sevencolor      output  79 output\n"
              "laseremit       output  79 output\n"
              "threecolor      output  79 first, 82 second, 81 third\n"
              "threecolorsmd   output  79 first, 82 second, 81 third\n"
              "tiltswitch      input   79 signal\n"
              "hall            input   79 signal\n"
              "analoghall      input   79 signal\n"
              "linearhall      input   79 signal, 82 indicator\n"
              "touch           input   79 signal, 82 indicator\n"
              "photoresistor   input   79 signal\n"
              "ballswitch      input   79 signal\n"
              "lightcup        input   79 signal, 82 indicator\n"
              "iremit          output  79 output\n"
              "sound           input   79 signal, 82 indicator\n"
              "tap             input   79 signal\n"
              "lightblock      input   79 signal\n"
              "track           input   79 signal\n"
              "avoid           input   79 signal\n"
              "rotary          rotary  79 switch, 82 data, 81 clock\n"
              "pcf8591         i2c     the PCF8591 demo's converter, with --check only\n");
    // Listing must work without a module attached, so it neither waits nor opens any of the
    // board's files.
    EXPECT_TRUE(run.sleeps().empty());
    EXPECT_TRUE(run.ops("open").empty());
}

// ---- --list --json -------------------------------------------------------------------------

using nlohmann::json;

// The input modules whose test calls them active at 1; every other input module is active at 0.
const std::vector<std::string> kActiveHigh = {"photoresistor", "sound", "lightblock"};

// The text list serves as the reference for the JSON, so the two outputs cannot drift apart in
// names, kinds, order, line numbers or roles.
TEST(ListJson, ShowsEveryDeviceOfTheTextListWithItsDirectionsAndActiveLevel) {
    const auto text = demo({"--list"});
    auto run = demo({"--list", "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Checked with an assertion because the text is parsed next, and a truncated document would
    // make the parser throw.
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    // The first newline must also be the last character, which means the document takes a single
    // line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    const json table = json::parse(run.out);
    const json& devices = table.at("devices");

    // Each row of the text list, "flame  input  79 signal, 82 indicator", again in the JSON.
    std::istringstream rows(text.out);
    std::string row;
    size_t index = 0;
    while (std::getline(rows, row)) {
        // Ends the test if the text has more rows than the JSON has devices, before the index runs
        // past the end of the array.
        ASSERT_LT(index, devices.size());
        const json& device = devices[index++];
        std::istringstream words(row);
        std::string name, kind;
        // Splitting at blanks skips the padding and takes just the first two columns; the rest of
        // the row is compared through shown.
        words >> name >> kind;
        // Adds the device's name to every failure inside the loop, which would otherwise not tell
        // which row was wrong.
        SCOPED_TRACE(name);
        EXPECT_EQ(device.at("name"), name);
        EXPECT_EQ(device.at("kind"), kind);
        // Rebuilds the last column from the JSON. For flame it becomes " 79 signal, 82 indicator";
        // the leading blank makes the comparison start at a whole number, so 79 cannot match the
        // end of 179.
        std::string shown;
        for (const json& line : device.at("lines")) {
            shown += (shown.empty() ? " " : ", ") + std::to_string(line.at("number").get<int>()) +
                     " " + line.at("role").get<std::string>();
        }
        // The converter's row ends in a description instead of line numbers, so there is nothing
        // to rebuild for it.
        if (kind != "i2c") {
            EXPECT_TRUE(row.ends_with(shown)) << shown;
        }
        // An input module's indicator is an output; the rotary encoder's lines are inputs.
        for (const json& line : device.at("lines")) {
            const bool out = kind == "output" || line.at("role") == "indicator";
            EXPECT_EQ(line.at("direction"), out ? "out" : "in") << line.dump();
        }
        if (kind == "input") {
            const bool high =
                std::find(kActiveHigh.begin(), kActiveHigh.end(), name) != kActiveHigh.end();
            EXPECT_EQ(device.at("active"), high ? 1 : 0);
        } else {
            // The other kinds must lack the key altogether; a null or a 0 would fail too.
            EXPECT_FALSE(device.contains("active"));
        }
    }
    // Together the two counts show that every device was matched with a row: extra devices at the
    // end of the JSON would not be noticed by the loop.
    EXPECT_EQ(index, 30u);
    EXPECT_EQ(devices.size(), 30u);
    EXPECT_TRUE(run.sleeps().empty());
    EXPECT_TRUE(run.ops("open").empty());
}

// Holds the arguments and what the single device in the answer must show. The lines are in the
// order of their roles, which the comparison keeps.
struct JsonCase {
    const char* name;
    std::vector<std::string> args;
    std::string device;
    std::string routine;
    std::vector<std::pair<int, std::string>> lines;  // number and role
};

void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

class ListJsonDevice : public testing::TestWithParam<JsonCase> {};

TEST_P(ListJsonDevice, ShowsTheNamedDeviceAloneOnItsLinesAndNothingElse) {
    const JsonCase& c = GetParam();
    auto run = demo(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The entire standard output goes to the parser, so any stray text around the document makes
    // it throw and the test fail.
    const json table = json::parse(run.out);  // no option line before it
    // Needs to hold before the first element is taken, as the checks that follow all rest on it.
    ASSERT_EQ(table.at("devices").size(), 1u);
    const json& device = table["devices"][0];
    EXPECT_EQ(device.at("name"), c.device);
    EXPECT_EQ(device.at("routine"), c.routine);
    std::vector<std::pair<int, std::string>> lines;
    for (const json& line : device.at("lines")) {
        // The library converts the two values to int and string here and throws if the number or
        // role has another type.
        lines.emplace_back(line.at("number"), line.at("role"));
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(run.sleeps().empty());
    EXPECT_TRUE(run.ops("open").empty());
}

// The lines change with --lines while the roles stay: flame on 591,594 has signal and indicator as
// on 79,82. The position of the options makes no difference, and the last -s decides, so 1,2,3 is
// checked against rotary's three lines and not relay's one. The name and the routine are separate
// facts, since analoghall keeps its own name but reports the hall routine. The converter has no
// lines at all, so its list is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListJsonDevice,
    testing::Values(JsonCase{"flame_on_its_defaults",
                             {"--list", "--json", "-s", "flame"},
                             "flame",
                             "kavrel_sensor_flame",
                             {{79, "signal"}, {82, "indicator"}}},
                    JsonCase{"flame_with_lines",
                             {"--list", "--json", "-s", "flame", "--lines", "591,594"},
                             "flame",
                             "kavrel_sensor_flame",
                             {{591, "signal"}, {594, "indicator"}}},
                    JsonCase{"joined_and_reordered",
                             {"-sflame", "--lines=591,594", "--json", "--list"},
                             "flame",
                             "kavrel_sensor_flame",
                             {{591, "signal"}, {594, "indicator"}}},
                    JsonCase{
                        "the_last_s_wins",
                        {"-s", "relay", "--list", "-s", "rotary", "--json", "--lines", "1,2,3"},
                        "rotary",
                        "kavrel_sensor_rotary_encode",
                        {{1, "switch"}, {2, "data"}, {3, "clock"}}},
                    JsonCase{"analoghall_runs_the_hall_routine",
                             {"--list", "--json", "-s", "analoghall"},
                             "analoghall",
                             "kavrel_sensor_hall_magnatic",
                             {{79, "signal"}}},
                    JsonCase{"the_converter",
                             {"--list", "--json", "-s", "pcf8591"},
                             "pcf8591",
                             "pcf8591_arduino_demo",
                             {}}),
    [](const testing::TestParamInfo<JsonCase>& param) { return std::string(param.param.name); });

// With --json the device name is validated without the pause and without the echo of -s, so a
// program reading the output never meets a line that is neither JSON nor usage text.
TEST(ListJson, AWrongRequestIsAUsageErrorWithoutOptionLines) {
    // Each pair holds the arguments and the complaint without its prefix. The cases cover --json
    // without --list, line numbers without a device to apply them to, an unknown device and a
    // wrong number of lines.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--json", "--lines", "591"}, "--json goes with --list"},
        {{"--list", "--json", "--lines", "591"},
         "--lines with --list --json needs -s with a device name"},
        {{"--list", "--json", "-s", "flames"},
         "--list --json -s takes a device name of --list, not 'flames'"},
        {{"--list", "--json", "-s", "flame", "--lines", "591"},
         "--lines: flame has 2 lines, not 1"},
    };
    for (const auto& [args, complaint] : cases) {
        auto run = demo(args);
        // The first and last words are enough to tell the four cases apart in a failure message.
        SCOPED_TRACE(args.front() + " " + args.back());
        EXPECT_EQ(run.status, 2);
        // Compared as a whole, so one complaint is printed and nothing else.
        EXPECT_EQ(run.err, gpio_demo_path() + ": " + complaint + "\n");
        // rfind limited to position 0 tests only the beginning. That is enough to show that no
        // option line comes first, even in the cases that give -s; the full text is compared in
        // UsageRun.
        EXPECT_EQ(run.out.rfind("Usage: ", 0), 0u) << run.out;
    }
}

}  // namespace
