// SPDX-License-Identifier: MIT
// The PCF8591 thermistor demo on the board's converter: set-up and its failures, the
// passes it prints, its pauses and retries, and the example program with the example
// scenarios.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_run.h"
#include "files.h"
#include "i2c_messages.h"

using testing_board::call_on_board;
using testing_board::count_lines;
using testing_board::i2c_messages;
using testing_board::modcall_lines;
using testing_board::modcall_path;
using testing_board::product_errors;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kSetUp[] = {"open rw", "ioctl I2C_SLAVE 72", "ioctl I2C_TIMEOUT 1",
                                  "ioctl I2C_RETRIES 1"};

RunOptions board(const std::string& scenario) {
    RunOptions options;
    options.scenario = scenario;
    options.timeout_s = 60;
    return options;
}

// The demo never returns once it is set up: head takes the first `lines` lines and the
// demo dies of SIGPIPE at its next output, which bounds the run by a number of passes.
// timeout (real time) ends a demo that outlived its pipe all the same.
RunResult first_lines(const std::string& program, const std::string& scenario, int lines) {
    std::signal(SIGPIPE, SIG_DFL);  // inherited by the board and the demo
    return run_on_board(
        {"sh", "-c", "timeout -s KILL 50 $0 | head -n " + std::to_string(lines), program},
        board(scenario));
}

RunResult demo_first_lines(const std::string& scenario, int lines) {
    return first_lines(modcall_path() + " pcf8591_arduino_demo", scenario, lines);
}

// The output of each pass after "recive:", up to the next "recive:"; the last one, which
// head may have cut, is left out, and so is anything before the first pass.
Lines passes(const std::string& out) {
    constexpr std::string_view kStart = "recive:";
    Lines found;
    size_t start = out.find(kStart);
    while (start != std::string::npos) {
        size_t next = out.find(kStart, start + kStart.size());
        if (next == std::string::npos) {
            break;
        }
        found.push_back(out.substr(start + kStart.size(), next - start - kStart.size()));
        start = next;
    }
    return found;
}

// The "temp is" values of a pass.
std::vector<double> temperatures(const std::string& pass) {
    std::vector<double> found;
    std::stringstream lines(pass);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("temp is ", 0) == 0) {
            found.push_back(std::strtod(line.c_str() + 8, nullptr));
        }
    }
    return found;
}

std::string converter(const std::string& keys) {
    return "[[device]]\ntype = \"pcf8591\"\n" + keys + "\n";
}

// ---- set-up ---------------------------------------------------------------------------

struct SetUpCase {
    const char* name;
    std::string scenario;
    Lines messages;
    std::string out;
    std::string errors;
};

// Case names, not bytes, in failure messages.
void PrintTo(const SetUpCase& c, std::ostream* out) {
    *out << c.name;
}

std::string ioctl_fault(int skip) {
    return "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"ioctl\"\nerrno = \"EIO\"\nskip = " +
           std::to_string(skip) + "\ncount = 1\n";
}

class SetUp : public testing::TestWithParam<SetUpCase> {};

const std::string kNoAck =
    ": nothing acknowledged the address: check the wiring, the power and the address pins "
    "(A0-A2 low for 0x48)\n";
const std::string kBrokenTransfer =
    ": the transfer broke off on the bus: check the wiring of SDA and SCL, their pull-up "
    "resistors (to 3.3 V) and the address\n";

// Each failure stops the set-up where it happens, says so, returns -1 and leaves no
// descriptor open; no transfer is made.
TEST_P(SetUp, FailureStopsTheDemo) {
    const SetUpCase& c = GetParam();
    RunResult run =
        call_on_board({"open_descriptors", ",", "pcf8591_arduino_demo", ",", "open_descriptors"},
                      board(c.scenario));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(i2c_messages(run), c.messages);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(product_errors(run), c.errors);
    Lines results = modcall_lines(run);
    ASSERT_EQ(results.size(), 3U) << run.err;
    EXPECT_EQ(results[1], "pcf8591_arduino_demo = -1");
    EXPECT_EQ(results[2], results[0]) << "the demo left a descriptor open";
}

INSTANTIATE_TEST_SUITE_P(
    Pcf8591, SetUp,
    testing::Values(SetUpCase{"NoAdapterNode",
                              "[i2c]\npresent = false\n",
                              {},
                              "i2c open error.\n",
                              "Unable to open i2c controlfile: No such file or directory\n"},
                    SetUpCase{
                        "AdapterNodeRefused",
                        "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"open\"\nerrno = \"EACCES\"\n",
                        {"open rw EACCES"},
                        "i2c open error.\n",
                        "Unable to open i2c controlfile: Permission denied\n"},
                    SetUpCase{"AddressRequestRefused",
                              converter("") + ioctl_fault(0),
                              {"open rw", "ioctl I2C_SLAVE 72 EIO"},
                              "Failed to connect to the sensor\n",
                              "pcf8591: I2C_SLAVE 0x48 on /dev/i2c-0 refused: EIO (Input/output "
                              "error)\n"},
                    SetUpCase{"AddressHeldByAKernelDriver",
                              converter("driver_owned = true"),
                              {"open rw", "ioctl I2C_SLAVE 72 EBUSY"},
                              "Failed to connect to the sensor\n",
                              "pcf8591: I2C_SLAVE 0x48 on /dev/i2c-0 refused: EBUSY (Device or "
                              "resource busy): a kernel driver owns address 0x48 (the hwmon "
                              "pcf8591 driver, or a device tree entry): unbind it (echo 0-0048 > "
                              "/sys/bus/i2c/devices/0-0048/driver/unbind) or read the converter "
                              "through its driver\n"},
                    SetUpCase{"TimeoutRequestRefused",
                              converter("") + ioctl_fault(1),
                              {"open rw", "ioctl I2C_SLAVE 72", "ioctl I2C_TIMEOUT 1 EIO"},
                              "Failed to connect to the sensor\n",
                              "pcf8591: I2C_TIMEOUT on /dev/i2c-0 refused: EIO (Input/output "
                              "error)\n"},
                    SetUpCase{"RetriesRequestRefused",
                              converter("") + ioctl_fault(2),
                              {"open rw", "ioctl I2C_SLAVE 72", "ioctl I2C_TIMEOUT 1",
                               "ioctl I2C_RETRIES 1 EIO"},
                              "Failed to connect to the sensor\n",
                              "pcf8591: I2C_RETRIES on /dev/i2c-0 refused: EIO (Input/output "
                              "error)\n"}),
    [](const testing::TestParamInfo<SetUpCase>& param) { return std::string(param.param.name); });

// ---- passes ---------------------------------------------------------------------------

// Known samples, the divider's ends among them: 0 has no resistance and no temperature, 254
// is the highest code that is used; the 255 ends the pass and the 7 behind it is not printed.
// The first byte is the converter's previous conversion, 128 after power-on.
TEST(Pcf8591Passes, KnownSamplesUpToTheFirst255) {
    RunResult run = demo_first_lines(converter("ain0 = { sequence = [0, 1, 254, 255, 7] }"), 100);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("recive:receive is 128\n", 0), 0U) << run.out.substr(0, 200);
    Lines found = passes(run.out);
    ASSERT_GE(found.size(), 1U) << run.out.substr(0, 400);
    EXPECT_EQ(found[0],
              "receive is 128\n"
              "temp1 is 9.218110\n"
              "temp2 is 297.972645\n"
              "temp is 24.822645\n"
              "receive is 0\n"
              "thermistor reads 0 ohm: no temperature\n"
              "receive is 1\n"
              "temp1 is 3.663562\n"
              "temp2 is 502.212142\n"
              "temp is 229.062142\n"
              "receive is 254\n"
              "temp1 is 14.747675\n"
              "temp2 is 205.627423\n"
              "temp is -67.522577\n"
              "\n");
    Lines messages = i2c_messages(run);
    ASSERT_GE(messages.size(), 6U);
    EXPECT_EQ(Lines(messages.begin(), messages.begin() + 4),
              Lines(std::begin(kSetUp), std::end(kSetUp)));
    EXPECT_EQ(messages[4], "write 72: 64");
    EXPECT_EQ(messages[5].rfind("read 72 (64): 128 0 1 254 255 7 7 ", 0), 0U) << messages[5];
}

// A pass without a 255 prints all 64 samples; one whose first byte is 255 prints
// "recive:" alone on its line.
TEST(Pcf8591Passes, LengthOfAPass) {
    RunResult full = demo_first_lines(converter("ain0 = { sequence = [7] }"), 600);
    Lines found = passes(full.out);
    ASSERT_GE(found.size(), 2U);
    EXPECT_EQ(count_lines(found[1], "receive is 7"), 64U);
    EXPECT_EQ(count_lines(found[1], "temp is 132.397118"), 64U);

    RunResult empty = demo_first_lines(converter("ain0 = { code = 255 }"), 20);
    Lines lines = empty.lines();
    ASSERT_GE(lines.size(), 8U) << empty.out;
    EXPECT_EQ(lines[0], "recive:receive is 128");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "recive:");
    EXPECT_EQ(lines[6], "recive:");
    EXPECT_EQ(lines[7], "recive:");
}

// A read that stops short leaves the rest of the cleared buffer: samples of 0.
TEST(Pcf8591Passes, ShortReadPrintsTheRestAsZero) {
    RunResult run = demo_first_lines(converter("ain0 = { code = 100 }\nshort_read = 3"), 300);
    Lines found = passes(run.out);
    ASSERT_GE(found.size(), 2U);
    for (size_t pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(count_lines(found[pass], "receive is 100"), pass == 0 ? 2U : 3U);
        EXPECT_EQ(count_lines(found[pass], "receive is 0"), 61U);
        EXPECT_EQ(count_lines(found[pass], "thermistor reads 0 ohm: no temperature"), 61U);
    }
}

// ---- pauses and retries ---------------------------------------------------------------

// The adapter's messages and the demo's sleeps, in the order the board saw them.
Lines bus_and_sleeps(const RunResult& run) {
    Lines found;
    for (const auto& entry : run.log) {
        const std::string op = entry.value("op", "");
        std::string text;
        if (op == "i2c_write" || op == "i2c_read") {
            text = op.substr(4);
        } else if (op == "sleep") {
            text = "sleep " + std::to_string(entry.value("ns", int64_t{0}));
        } else {
            continue;
        }
        if (entry.contains("errno")) {
            text += " " + entry["errno"].get<std::string>();
        }
        found.push_back(text);
    }
    return found;
}

// A failed read is retried at once: no output beyond the failure line, no sleep and no
// board time between the attempts; every pass that printed ends with 500 ms of sleep.
TEST(Pcf8591Timing, FailedReadRetriedAtOnceAndPassesPaused) {
    RunResult run = demo_first_lines(
        converter("ain0 = { code = 128 }") +
            "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"read\"\nerrno = \"EIO\"\ncount = 2\n",
        800);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Read data fail\nRead data fail\nrecive:receive is 128\n", 0), 0U)
        << run.out.substr(0, 200);
    Lines order = bus_and_sleeps(run);
    ASSERT_GE(order.size(), 12U);
    EXPECT_EQ(Lines(order.begin(), order.begin() + 12),
              (Lines{"write", "read EIO", "write", "read EIO", "write", "read", "sleep 500000000",
                     "write", "read", "sleep 500000000", "write", "read"}));
    EXPECT_EQ(
        product_errors(run),
        "pcf8591: no sample from 0x48 on /dev/i2c-0: EIO (Input/output error)" + kBrokenTransfer);
    auto writes = run.ops("i2c_write");
    ASSERT_GE(writes.size(), 4U);
    EXPECT_EQ(writes[2]["t_ns"], writes[0]["t_ns"]);
    EXPECT_EQ(writes[3]["t_ns"].get<int64_t>() - writes[2]["t_ns"].get<int64_t>(), 500000000);
}

// With no converter at 0x48 every pass fails at its first message, without end or pause;
// the first failure alone is told on standard error.
TEST(Pcf8591Timing, MissingConverterFailsOverAndOver) {
    RunResult run = demo_first_lines("", 200);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_lines(run.out, "Failed to reset the write address"), 200U);
    EXPECT_EQ(
        product_errors(run),
        "pcf8591: no sample from 0x48 on /dev/i2c-0: ENXIO (No such device or address)" + kNoAck);
    EXPECT_TRUE(run.ops("i2c_read").empty());
    EXPECT_TRUE(run.sleeps().empty());
    Lines order = bus_and_sleeps(run);
    ASSERT_GE(order.size(), 200U);
    EXPECT_EQ(Lines(order.begin(), order.begin() + 200), Lines(200, "write ENXIO"));
}

// The first failed transfer of a run is told once on standard error, with the address, the
// adapter and the system's reason, whichever message failed and however often; the line
// on standard output repeats for every failure.
struct FirstFailureCase {
    const char* name;
    std::string scenario;
    std::string repeated;  // the line on standard output
    std::string told;      // standard error
};

void PrintTo(const FirstFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FirstFailure : public testing::TestWithParam<FirstFailureCase> {};

TEST_P(FirstFailure, IsToldOnce) {
    const FirstFailureCase& c = GetParam();
    RunResult run = demo_first_lines(c.scenario, 300);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GE(count_lines(run.out, c.repeated), 2U) << run.out.substr(0, 300);
    EXPECT_EQ(product_errors(run), c.told);
}

const std::string kReadFault =
    "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"read\"\nerrno = \"ETIMEDOUT\"\n";

INSTANTIATE_TEST_SUITE_P(
    Pcf8591, FirstFailure,
    testing::Values(
        FirstFailureCase{
            "NothingAtTheAddress", "", "Failed to reset the write address",
            "pcf8591: no sample from 0x48 on /dev/i2c-0: ENXIO (No such device or address)" +
                kNoAck},
        FirstFailureCase{"AdapterAnswersRemoteIo", "[i2c]\nnack_errno = \"EREMOTEIO\"\n",
                         "Failed to reset the write address",
                         "pcf8591: no sample from 0x48 on /dev/i2c-0: EREMOTEIO (Remote I/O "
                         "error)" +
                             kNoAck},
        // A broken transfer (a missing pull-up, a loose wire) gets the bus's advice.
        FirstFailureCase{
            "ReadBreaksOff",
            converter("") + "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"read\"\nerrno = \"EIO\"\n",
            "Read data fail",
            "pcf8591: no sample from 0x48 on /dev/i2c-0: EIO (Input/output error)" +
                kBrokenTransfer},
        FirstFailureCase{"AdapterSpeaksSmbusOnly", converter("") + "[i2c]\nadapter = \"smbus\"\n",
                         "Failed to reset the write address",
                         "pcf8591: no sample from 0x48 on /dev/i2c-0: EOPNOTSUPP (Operation not "
                         "supported): the adapter cannot make plain I2C transfers (I2C_FUNCS: "
                         "SMBus only), which the PCF8591 demo needs\n"},
        FirstFailureCase{
            "ReadTimesOut", converter("") + kReadFault, "Read data fail",
            "pcf8591: no sample from 0x48 on /dev/i2c-0: ETIMEDOUT (Connection timed out)\n"},
        // A failure after good passes is the first all the same; later ones are not told.
        FirstFailureCase{
            "AfterGoodPasses",
            converter("ain0 = { code = 255 }") + kReadFault + "skip = 2\ncount = 1\n" +
                "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"write\"\nerrno = \"EIO\"\nskip = 5\n",
            "Failed to reset the write address",
            "pcf8591: no sample from 0x48 on /dev/i2c-0: ETIMEDOUT (Connection timed out)\n"}),
    [](const testing::TestParamInfo<FirstFailureCase>& param) {
        return std::string(param.param.name);
    });

// ---- temperatures ---------------------------------------------------------------------

// A thermistor at 25 degrees reads near 25; warmed to 30 degrees at 1.2 s, the passes after
// it read near 30 (the first byte of the pass at 1.5 s is the conversion from before).
TEST(Pcf8591Temperature, FollowsTheThermistor) {
    RunResult run = demo_first_lines(converter("ain0 = { thermistor_c = 25.0 }") +
                                         "[[event]]\nat_us = 1200000\naction = \"control\"\n"
                                         "address = 0x48\ncommand = \"ain0 thermistor 30\"\n",
                                     6 * 257);
    ASSERT_EQ(run.status, 0) << run.err;
    Lines found = passes(run.out);
    ASSERT_GE(found.size(), 5U);
    for (size_t pass = 0; pass < 5; ++pass) {
        std::vector<double> values = temperatures(found[pass]);
        ASSERT_EQ(values.size(), 64U) << "pass " << pass;
        for (size_t i = 0; i < values.size(); ++i) {
            const bool warm = pass > 3 || (pass == 3 && i > 0);
            EXPECT_NEAR(values[i], warm ? 30.0 : 25.0, 0.5) << "pass " << pass << " sample " << i;
        }
    }
}

// ---- the example program and scenarios ------------------------------------------------

std::string example_scenario(const std::string& name) {
    std::string text = test_support::read_file(std::string(EXAMPLES_DIR) + "/scenarios/" + name);
    EXPECT_FALSE(text.empty()) << "no example scenario " << name;
    return text;
}

// Whole passes from the power-on conversion on, every sample near 25 degrees.
void expect_passes_at_25_degrees(const RunResult& run) {
    EXPECT_EQ(run.out.rfind("recive:receive is 128\n", 0), 0U) << run.out.substr(0, 200);
    Lines found = passes(run.out);
    ASSERT_GE(found.size(), 2U);
    for (const std::string& pass : found) {
        std::vector<double> values = temperatures(pass);
        ASSERT_EQ(values.size(), 64U);
        for (double value : values) {
            EXPECT_NEAR(value, 25.0, 0.5);
        }
    }
}

TEST(Pcf8591Example, ThermistorAt25Degrees) {
    RunResult run = first_lines(PCF8591_DEMO_BIN, example_scenario("pcf8591.toml"), 3 * 257);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_passes_at_25_degrees(run);
}

// The header's bus of a Raspberry Pi: the demo opens /dev/i2c-1 and samples as on bus 0.
TEST(Pcf8591Example, OnBus1WithItsOption) {
    RunResult run = first_lines(std::string(PCF8591_DEMO_BIN) + " --i2c-bus 1",
                                example_scenario("pcf8591-bus1.toml"), 3 * 257);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_passes_at_25_degrees(run);
    ASSERT_EQ(run.ops("open", "/dev/i2c-1").size(), 1U);
    Lines messages = i2c_messages(run);
    ASSERT_GE(messages.size(), 4U);
    EXPECT_EQ(Lines(messages.begin(), messages.begin() + 4),
              Lines(std::begin(kSetUp), std::end(kSetUp)));
    ASSERT_GE(run.sleeps().size(), 2U);
    EXPECT_EQ(run.sleeps()[0], 500000000);
}

// The program's set-up on a bus given or not: what it prints when the node is missing (the
// nodes that are there, if any) and a driver's address with the unbind path of its bus.
struct ProgramSetUpCase {
    const char* name;
    std::vector<std::string> args;
    std::string scenario;
    std::string out;
    std::string err;
};

void PrintTo(const ProgramSetUpCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgramSetUp : public testing::TestWithParam<ProgramSetUpCase> {};

TEST_P(ProgramSetUp, FailsAndSaysWhy) {
    const ProgramSetUpCase& c = GetParam();
    std::vector<std::string> command = {PCF8591_DEMO_BIN};
    command.insert(command.end(), c.args.begin(), c.args.end());
    RunResult run = run_on_board(command, board(c.scenario));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.ops("i2c_write").empty());
}

const std::string kNoNode = "Unable to open i2c controlfile: No such file or directory\n";

INSTANTIATE_TEST_SUITE_P(
    Pcf8591, ProgramSetUp,
    testing::Values(
        ProgramSetUpCase{"BusOneWithoutTheOption",
                         {},
                         "[i2c]\nbus = 1\n" + converter(""),
                         "i2c open error.\n",
                         kNoNode + "pcf8591: there is no /dev/i2c-0; the I2C adapters here are "
                                   "/dev/i2c-1 (pcf8591_demo --i2c-bus N picks one)\n"},
        ProgramSetUpCase{"ABusThatIsNotThere",
                         {"--i2c-bus", "2"},
                         converter(""),
                         "i2c open error.\n",
                         kNoNode + "pcf8591: there is no /dev/i2c-2; the I2C adapters here are "
                                   "/dev/i2c-0 (pcf8591_demo --i2c-bus N picks one)\n"},
        // With no adapter at all there is nothing more to say than the open's failure.
        ProgramSetUpCase{"NoAdapterAtAll",
                         {"--i2c-bus=1"},
                         "[i2c]\npresent = false\n",
                         "i2c open error.\n",
                         kNoNode},
        ProgramSetUpCase{"AddressHeldByAKernelDriverOnBus1",
                         {"--i2c-bus", "1"},
                         "[i2c]\nbus = 1\n" + converter("driver_owned = true"),
                         "Failed to connect to the sensor\n",
                         "pcf8591: I2C_SLAVE 0x48 on /dev/i2c-1 refused: EBUSY (Device or "
                         "resource busy): a kernel driver owns address 0x48 (the hwmon pcf8591 "
                         "driver, or a device tree entry): unbind it (echo 1-0048 > "
                         "/sys/bus/i2c/devices/1-0048/driver/unbind) or read the converter "
                         "through its driver\n"}),
    [](const testing::TestParamInfo<ProgramSetUpCase>& param) {
        return std::string(param.param.name);
    });

// A bad command line runs no demo: the complaint and the usage on standard error, status 2;
// --help prints the usage on standard output.
TEST(Pcf8591Example, UsageErrorsAndHelp) {
    const std::string usage =
        "Usage: pcf8591_demo [--i2c-bus N]\n"
        "--i2c-bus N, the converter's I2C bus: /dev/i2c-N instead of /dev/i2c-0 (on a Raspberry "
        "Pi the header's pins 3 and 5 are bus 1)\n"
        "-h, --help, this text\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--i2c-bus", "1x"},
         "pcf8591_demo: --i2c-bus takes a bus number from 0 to 1048575, not '1x'"},
        {{"--i2c-bus=-1"},
         "pcf8591_demo: --i2c-bus takes a bus number from 0 to 1048575, not '-1'"},
        {{"--i2c-bus", "1048576"},
         "pcf8591_demo: --i2c-bus takes a bus number from 0 to 1048575, not '1048576'"},
        {{"--i2c-bus="}, "pcf8591_demo: --i2c-bus takes a bus number from 0 to 1048575, not ''"},
        {{"--i2c-bus"},
         std::string(PCF8591_DEMO_BIN) + ": option '--i2c-bus' requires an argument"},
        {{"-x"}, std::string(PCF8591_DEMO_BIN) + ": invalid option -- 'x'"},
        {{"1"}, "pcf8591_demo: unexpected argument '1'"},
    };
    for (const auto& [args, complaint] : cases) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> command = {PCF8591_DEMO_BIN};
        command.insert(command.end(), args.begin(), args.end());
        RunResult run = run_on_board(command, board(converter("")));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string(complaint).append("\n").append(usage));
        EXPECT_TRUE(run.ops("open").empty());
    }
    RunResult help = run_on_board({PCF8591_DEMO_BIN, "--help"}, board(""));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");
}

TEST(Pcf8591Example, NoConverterAt0x48) {
    RunResult run = first_lines(PCF8591_DEMO_BIN, example_scenario("pcf8591-missing.toml"), 50);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_lines(run.out, "Failed to reset the write address"), 50U) << run.out;
    EXPECT_EQ(
        run.err,
        "pcf8591: no sample from 0x48 on /dev/i2c-0: ENXIO (No such device or address)" + kNoAck);
    Lines messages = i2c_messages(run);
    ASSERT_GE(messages.size(), 5U);
    EXPECT_EQ(Lines(messages.begin(), messages.begin() + 4),
              Lines(std::begin(kSetUp), std::end(kSetUp)));
    EXPECT_EQ(messages[4], "write 72: 64 ENXIO");
}

TEST(Pcf8591Example, NoAdapterNode) {
    RunOptions options = board("[i2c]\npresent = false\n");
    RunResult run = run_on_board({PCF8591_DEMO_BIN}, options);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "i2c open error.\n");
    EXPECT_EQ(run.err, "Unable to open i2c controlfile: No such file or directory\n");
}

// Ctrl-C from a terminal (SIGINT to the demo's process group) ends the demo at its next
// pass with its output flushed: a file holds whole lines only, and the status is SIGINT's.
struct StopCase {
    const char* name;
    const char* scenario;
    const char* clock;
    const char* first_line;  // of every line, for the failing demo; else of the output
    bool every_line;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class Pcf8591Stop : public testing::TestWithParam<StopCase> {};

TEST_P(Pcf8591Stop, CtrlCEndsTheDemoWithItsOutputFlushed) {
    const StopCase& c = GetParam();
    const std::string out_path = testing_board::scratch_dir() + "/demo-" + c.name + ".out";
    const std::string script =
        "setsid env --default-signal=INT \"$1\" >\"$0\" & pid=$!;"
        // A demo that ended without a line ends the wait too: the test then fails on it.
        "until [ -s \"$0\" ]; do { read state </proc/$pid/stat; } 2>/dev/null || break;"
        " case \"$state\" in *') Z '*) break ;; esac; sleep 0.01; done;"
        "kill -s INT -- -$pid; wait $pid; echo \"status $?\"";
    RunOptions options = board(example_scenario(c.scenario));
    options.clock = c.clock;
    RunResult run = run_on_board({"sh", "-c", script, out_path, PCF8591_DEMO_BIN}, options);
    EXPECT_EQ(run.out, "status 130\n") << run.err;
    const std::string out = test_support::read_file(out_path);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a line was cut: "
                                << out.substr(out.size() - std::min<size_t>(out.size(), 80));
    if (c.every_line) {
        EXPECT_EQ(count_lines(out, c.first_line),
                  static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));
    } else {
        EXPECT_EQ(out.rfind(c.first_line, 0), 0U) << out.substr(0, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pcf8591Stop,
    testing::Values(StopCase{"NoConverterRealClock", "pcf8591-missing.toml", "real",
                             "Failed to reset the write address", true},
                    StopCase{"ConverterVirtualClock", "pcf8591.toml", "virtual",
                             "recive:receive is 128\n", false},
                    StopCase{"ConverterRealClock", "pcf8591.toml", "real",
                             "recive:receive is 128\n", false}),
    [](const testing::TestParamInfo<StopCase>& test_case) { return test_case.param.name; });

}  // namespace
