// SPDX-License-Identifier: MIT
// The board's adapter node and its PCF8591 model, driven by plain system calls: the answers
// i2c-dev gives, and what the converter sends back for each control byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_run.h"

using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::simboard_path;

namespace {

using Lines = std::vector<std::string>;

// Runs i2c_probe's steps ("ioctl I2C_SLAVE 0x48", "read 3", ...) on one descriptor.
RunResult probe(const std::string& scenario, const Lines& steps) {
    std::vector<std::string> command = {I2C_PROBE_BIN};
    for (const std::string& step : steps) {
        std::stringstream words(step);
        std::string word;
        while (words >> word) {
            command.push_back(word);
        }
        command.emplace_back(",");
    }
    RunOptions options;
    options.scenario = scenario;
    options.timeout_s = 30;
    return run_on_board(command, options);
}

struct ProbeCase {
    const char* name;
    std::string scenario;
    Lines steps;
    Lines answers;  // one "STEP = RESULT" per step
};

void PrintTo(const ProbeCase& c, std::ostream* out) {
    *out << c.name;
}

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, Answers) {
    const ProbeCase& c = GetParam();
    RunResult run = probe(c.scenario, c.steps);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.lines(), c.answers);
}

constexpr const char* kRegistersAt0x48 =
    "[[device]]\ntype = \"registers\"\naddress = 0x48\ninitial = [5, 6, 7]\n";

INSTANTIATE_TEST_SUITE_P(
    AdapterNode, Probe,
    testing::Values(
        ProbeCase{"AddressRange",
                  "",
                  {"ioctl I2C_SLAVE 0x00", "ioctl I2C_SLAVE 0x7f", "ioctl I2C_SLAVE 0x80",
                   "ioctl I2C_SLAVE_FORCE 0x80"},
                  {"ioctl I2C_SLAVE 0x00 = 0", "ioctl I2C_SLAVE 0x7f = 0",
                   "ioctl I2C_SLAVE 0x80 = EINVAL", "ioctl I2C_SLAVE_FORCE 0x80 = EINVAL"}},
        // Ten-bit mode widens the range to 0x3ff; no device answers a ten-bit address, not
        // even the one whose seven-bit address has the same number.
        ProbeCase{"TenBitAddresses",
                  kRegistersAt0x48,
                  {"ioctl I2C_TENBIT 1", "ioctl I2C_SLAVE 0x3ff", "ioctl I2C_SLAVE 0x400",
                   "ioctl I2C_SLAVE 0x48", "read 1", "ioctl I2C_TENBIT 0", "read 1",
                   "ioctl I2C_SLAVE 0x80"},
                  {"ioctl I2C_TENBIT 1 = 0", "ioctl I2C_SLAVE 0x3ff = 0",
                   "ioctl I2C_SLAVE 0x400 = EINVAL", "ioctl I2C_SLAVE 0x48 = 0", "read 1 = ENXIO",
                   "ioctl I2C_TENBIT 0 = 0", "read 1 = 1 5", "ioctl I2C_SLAVE 0x80 = EINVAL"}},
        ProbeCase{
            "AddressOfAKernelDriver",
            std::string(kRegistersAt0x48) + "driver_owned = true\n",
            {"ioctl I2C_SLAVE 0x48", "ioctl I2C_SLAVE_FORCE 0x48", "read 2"},
            {"ioctl I2C_SLAVE 0x48 = EBUSY", "ioctl I2C_SLAVE_FORCE 0x48 = 0", "read 2 = 2 5 6"}},
        ProbeCase{"TimeoutAndRetriesUpToIntMax",
                  "",
                  {"ioctl I2C_TIMEOUT 0x7fffffff", "ioctl I2C_TIMEOUT 0x80000000",
                   "ioctl I2C_RETRIES 0x7fffffff", "ioctl I2C_RETRIES 0x80000000"},
                  {"ioctl I2C_TIMEOUT 0x7fffffff = 0", "ioctl I2C_TIMEOUT 0x80000000 = EINVAL",
                   "ioctl I2C_RETRIES 0x7fffffff = 0", "ioctl I2C_RETRIES 0x80000000 = EINVAL"}},
        ProbeCase{"OtherRequests",
                  "",
                  {"ioctl I2C_PEC 1", "ioctl I2C_FUNCS 0", "ioctl I2C_RDWR 0", "ioctl I2C_SMBUS 0",
                   "ioctl 0x0799 0", "lseek"},
                  {"ioctl I2C_PEC 1 = 0", "ioctl I2C_FUNCS 0 = EOPNOTSUPP",
                   "ioctl I2C_RDWR 0 = EOPNOTSUPP", "ioctl I2C_SMBUS 0 = EOPNOTSUPP",
                   "ioctl 0x0799 0 = ENOTTY", "lseek = ESPIPE"}},
        // Before any I2C_SLAVE the address is 0.
        ProbeCase{"AddressZeroAtFirst",
                  "[[device]]\ntype = \"registers\"\naddress = 0\ninitial = [9]\n",
                  {"read 1", "ioctl I2C_SLAVE 0x48", "read 1"},
                  {"read 1 = 1 9", "ioctl I2C_SLAVE 0x48 = 0", "read 1 = ENXIO"}},
        ProbeCase{"MessagesCutTo8192Bytes",
                  kRegistersAt0x48,
                  {"ioctl I2C_SLAVE 0x48", "read 8193"},
                  {"ioctl I2C_SLAVE 0x48 = 0", "read 8193 = 8192"}},
        ProbeCase{"NackAnsweredAsConfigured",
                  "[i2c]\nnack_errno = \"EREMOTEIO\"\n",
                  {"ioctl I2C_SLAVE 0x48", "write 1", "read 1"},
                  {"ioctl I2C_SLAVE 0x48 = 0", "write 1 = EREMOTEIO", "read 1 = EREMOTEIO"}}),
    [](const testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.name); });

// The converter: AIN0-AIN3 as given, steps after I2C_SLAVE 0x48.
ProbeCase converter(const char* name, const std::string& keys, Lines steps, Lines answers) {
    steps.insert(steps.begin(), "ioctl I2C_SLAVE 0x48");
    answers.insert(answers.begin(), "ioctl I2C_SLAVE 0x48 = 0");
    return {name, "[[device]]\ntype = \"pcf8591\"\n" + keys + "\n", steps, answers};
}

constexpr const char* kFourCodes =
    "ain0 = { code = 10 }\nain1 = { code = 20 }\nain2 = { code = 30 }\nain3 = { code = 45 }";

INSTANTIATE_TEST_SUITE_P(
    Pcf8591Model, Probe,
    testing::Values(
        // The first byte of each read is the conversion before: 0x80 after power-on.
        converter("FirstByteIsThePreviousConversion", "ain0 = { sequence = [1, 2, 3, 4, 5] }",
                  {"write 0x40", "read 3", "read 3", "read 3"},
                  {"write 0x40 = 1", "read 3 = 3 128 1 2", "read 3 = 3 3 4 5", "read 3 = 3 5 5 5"}),
        // A control byte alone converts nothing: the next read still starts with the result
        // from the channel before.
        converter("ChannelChangeShowsOneReadLate", kFourCodes,
                  {"write 0x40", "read 2", "write 0x42", "read 2", "read 1"},
                  {"write 0x40 = 1", "read 2 = 2 128 10", "write 0x42 = 1", "read 2 = 2 10 30",
                   "read 1 = 1 30"}),
        converter("AutoIncrementAdvancesAfterEachConversion", kFourCodes, {"write 0x44", "read 6"},
                  {"write 0x44 = 1", "read 6 = 6 128 10 20 30 45 10"}),
        // Differential channels: the difference in two's complement, clamped.
        converter("ThreeDifferentialInputs", kFourCodes, {"write 0x14", "read 4"},
                  {"write 0x14 = 1", "read 4 = 4 128 221 231 241"}),
        converter("MixedInputs", kFourCodes, {"write 0x24", "read 4"},
                  {"write 0x24 = 1", "read 4 = 4 128 10 20 241"}),
        converter("TwoDifferentialInputs", kFourCodes, {"write 0x34", "read 3"},
                  {"write 0x34 = 1", "read 3 = 3 128 246 241"}),
        converter("DifferenceClamped",
                  "ain0 = { code = 255 }\nain1 = { code = 0 }\nain2 = { code = 0 }\n"
                  "ain3 = { code = 255 }",
                  {"write 0x34", "read 3"}, {"write 0x34 = 1", "read 3 = 3 128 127 128"}),
        // 10 kOhm NTC below a 10 kOhm pull-up: code 128 at 25 degrees, 114 at 30, 197 at 0.
        converter("ThermistorThroughTheDivider",
                  "ain0 = { thermistor_c = 25.0 }\nain1 = { thermistor_c = 30.0 }\n"
                  "ain2 = { thermistor_c = 0.0 }",
                  {"write 0x44", "read 5"}, {"write 0x44 = 1", "read 5 = 5 128 128 114 197 255"}),
        converter("UnnamedInputsReadFullScale", "", {"write 0x44", "read 5"},
                  {"write 0x44 = 1", "read 5 = 5 128 255 255 255 255"}),
        converter("ShortRead", "short_read = 2", {"write 0x40", "read 5", "read 5"},
                  {"write 0x40 = 1", "read 5 = 2 128 255", "read 5 = 2 255 255"})),
    [](const testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.name); });

// Input mid-run: scenario events at board times take the control interface's commands.
TEST(Pcf8591Model, ControlInputMidRun) {
    const std::string steps = "$0 ioctl I2C_SLAVE 0x48 , read 2";
    RunOptions options;
    options.scenario =
        "[[device]]\ntype = \"pcf8591\"\nain0 = { thermistor_c = 25.0 }\n"
        "[[event]]\nat_us = 1000\naction = \"control\"\naddress = 0x48\n"
        "command = \"ain0 thermistor 30\"\n"
        "[[event]]\nat_us = 2000\naction = \"control\"\naddress = 0x48\n"
        "command = \"ain0 code 7\"\n"
        "[[event]]\nat_us = 3000\naction = \"control\"\naddress = 0x48\n"
        "command = \"ain0 code 256\"\n";
    options.timeout_s = 30;
    RunResult run = run_on_board(
        {"sh", "-c",
         steps + "; sleep 0.0015; " + steps + "; sleep 0.001; " + steps + "; sleep 0.001; " + steps,
         I2C_PROBE_BIN},
        options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.lines(),
              (Lines{"ioctl I2C_SLAVE 0x48 = 0", "read 2 = 2 128 128", "ioctl I2C_SLAVE 0x48 = 0",
                     "read 2 = 2 128 114", "ioctl I2C_SLAVE 0x48 = 0", "read 2 = 2 114 7",
                     "ioctl I2C_SLAVE 0x48 = 0", "read 2 = 2 7 7"}));
    auto events = run.ops("event");
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0]["action"], "i2c 72 ain0 thermistor 30");
    EXPECT_FALSE(events[0].contains("error"));
    EXPECT_EQ(events[2]["action"], "i2c 72 ain0 code 256");
    EXPECT_TRUE(events[2].contains("error"));
}

// What `simboard check` says about a converter table: the first problem and its line.
std::string check(const std::string& scenario) {
    std::string path = testing_board::scratch_dir() + "/check.toml";
    {
        std::ofstream file(path);
        file << scenario;
    }
    std::string command = simboard_path() + " check " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        text += chunk;
    }
    pclose(pipe);
    auto at = text.find("check.toml:");
    return at == std::string::npos ? text : text.substr(at + 11);
}

TEST(Pcf8591Model, ScenarioProblems) {
    const std::string head = "[[device]]\ntype = \"pcf8591\"\n";
    const std::pair<std::string, std::string> cases[] = {
        {"ain0 = { code = 1, sequence = [1] }",
         "3: 'ain0' needs one of 'code', 'sequence' or 'thermistor_c'"},
        {"ain0 = { code = 256 }", "3: 'code' must be between 0 and 255"},
        {"ain0 = { sequence = [] }", "3: 'sequence' needs at least one code"},
        {"ain0 = { thermistor_c = \"warm\" }", "3: 'thermistor_c' must be a number"},
        {"ain0 = 5", "3: 'ain0' must be a table"},
        {"ain4 = { code = 1 }", "3: unknown key 'ain4'"},
        {"short_read = -1", "3: 'short_read' must be between 0 and 8192"},
        {"address = 0x80", "3: 'address' must be between 0 and 127"},
    };
    for (const auto& [keys, problem] : cases) {
        EXPECT_EQ(check(head + keys + "\n"), problem + "\n") << keys;
    }
    EXPECT_EQ(check(head + "ain1 = { thermistor_c = 25.0 }\naddress = 0x4f\n"), "");
    // Other devices still need their address.
    EXPECT_EQ(check("[[device]]\ntype = \"registers\"\n"), "1: 'address' is missing\n");
}

}  // namespace
