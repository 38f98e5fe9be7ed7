// SPDX-License-Identifier: MIT
// The board's PCF8591 model, driven by plain system calls on the adapter node: what the
// converter sends back for each control byte, its inputs, input mid-run and its scenario keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "board_run.h"

using testing_board::probe_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::simboard_path;

namespace {

using Lines = std::vector<std::string>;

// sysprobe's read lines ("read 3 '\x80\x01-'") as the byte values ("read 3 = 128 1 45");
// other lines as they are.
std::string as_codes(const std::string& line) {
    const size_t quote = line.find(" '");
    if (line.rfind("read ", 0) != 0 || quote == std::string::npos || line.back() != '\'') {
        return line;
    }
    std::string codes = line.substr(0, quote) + " =";
    const std::string text = line.substr(quote + 2, line.size() - quote - 3);
    for (size_t i = 0; i < text.size(); ++i) {
        int code = static_cast<unsigned char>(text[i]);
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char kind = text[++i];
            if (kind == 'n') {
                code = '\n';
            } else if (kind == 'x' && i + 2 < text.size() + 1) {
                code = std::stoi(text.substr(i + 1, 2), nullptr, 16);
                i += 2;
            } else {
                code = static_cast<unsigned char>(kind);
            }
        }
        codes += " " + std::to_string(code);
    }
    return codes;
}

// Runs sysprobe's steps on one descriptor of the adapter node, after its open and
// I2C_SLAVE 0x48; returns the lines of the steps, reads as byte values.
Lines converter_answers(const std::string& scenario, const Lines& steps) {
    std::string text = "open /dev/i2c-0 rw , ioctl I2C_SLAVE 0x48";
    for (const std::string& step : steps) {
        text += " , " + step;
    }
    RunOptions options;
    options.scenario = scenario;
    options.timeout_s = 30;
    RunResult run = probe_on_board(text, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    Lines lines = run.lines();
    EXPECT_GE(lines.size(), 2U);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + std::min<size_t>(2, lines.size())),
              (Lines{"open ok", "ioctl 0"}));
    Lines answers;
    for (size_t i = 2; i < lines.size(); ++i) {
        answers.push_back(as_codes(lines[i]));
    }
    return answers;
}

struct ConverterCase {
    const char* name;
    std::string inputs;  // the device's keys
    Lines steps;
    Lines answers;
};

void PrintTo(const ConverterCase& c, std::ostream* out) {
    *out << c.name;
}

class Converter : public testing::TestWithParam<ConverterCase> {};

TEST_P(Converter, Answers) {
    const ConverterCase& c = GetParam();
    EXPECT_EQ(converter_answers("[[device]]\ntype = \"pcf8591\"\n" + c.inputs + "\n", c.steps),
              c.answers);
}

constexpr const char* kFourCodes =
    "ain0 = { code = 10 }\nain1 = { code = 20 }\nain2 = { code = 30 }\nain3 = { code = 45 }";

INSTANTIATE_TEST_SUITE_P(
    Pcf8591Model, Converter,
    testing::Values(
        // The first byte of each read is the conversion before: 0x80 after power-on.
        ConverterCase{"FirstByteIsThePreviousConversion",
                      "ain0 = { sequence = [1, 2, 3, 4, 5] }",
                      {"write \\x40", "read 3", "read 3", "read 3"},
                      {"write 1", "read 3 = 128 1 2", "read 3 = 3 4 5", "read 3 = 5 5 5"}},
        // A control byte alone converts nothing: the next read still starts with the result
        // from the channel before.
        ConverterCase{"ChannelChangeShowsOneReadLate",
                      kFourCodes,
                      {"write \\x40", "read 2", "write \\x42", "read 2", "read 1"},
                      {"write 1", "read 2 = 128 10", "write 1", "read 2 = 10 30", "read 1 = 30"}},
        ConverterCase{"AutoIncrementAdvancesAfterEachConversion",
                      kFourCodes,
                      {"write \\x44", "read 6"},
                      {"write 1", "read 6 = 128 10 20 30 45 10"}},
        // Differential channels: the difference in two's complement, clamped.
        ConverterCase{"ThreeDifferentialInputs",
                      kFourCodes,
                      {"write \\x14", "read 4"},
                      {"write 1", "read 4 = 128 221 231 241"}},
        ConverterCase{"MixedInputs",
                      kFourCodes,
                      {"write \\x24", "read 4"},
                      {"write 1", "read 4 = 128 10 20 241"}},
        ConverterCase{"TwoDifferentialInputs",
                      kFourCodes,
                      {"write \\x34", "read 3"},
                      {"write 1", "read 3 = 128 246 241"}},
        ConverterCase{"DifferenceClamped",
                      "ain0 = { code = 255 }\nain1 = { code = 0 }\nain2 = { code = 0 }\n"
                      "ain3 = { code = 255 }",
                      {"write \\x34", "read 3"},
                      {"write 1", "read 3 = 128 127 128"}},
        // 10 kOhm NTC below a 10 kOhm pull-up: code 128 at 25 degrees, 114 at 30, 197 at 0.
        ConverterCase{"ThermistorThroughTheDivider",
                      "ain0 = { thermistor_c = 25.0 }\nain1 = { thermistor_c = 30.0 }\n"
                      "ain2 = { thermistor_c = 0.0 }",
                      {"write \\x44", "read 5"},
                      {"write 1", "read 5 = 128 128 114 197 255"}},
        ConverterCase{"UnnamedInputsReadFullScale",
                      "",
                      {"write \\x44", "read 5"},
                      {"write 1", "read 5 = 128 255 255 255 255"}},
        // Later bytes of a write are the analogue output's: taken, and no conversion.
        ConverterCase{"OutputBytesTaken",
                      kFourCodes,
                      {"write \\x40\\x99\\x98", "read 2"},
                      {"write 3", "read 2 = 128 10"}},
        ConverterCase{"ShortRead",
                      "short_read = 2",
                      {"write \\x40", "read 5", "read 5"},
                      {"write 1", "read 2 = 128 255", "read 2 = 255 255"}}),
    [](const testing::TestParamInfo<ConverterCase>& param) {
        return std::string(param.param.name);
    });

// Input mid-run: scenario events at board times take the control interface's commands.
TEST(Pcf8591Model, ControlInputMidRun) {
    Lines answers = converter_answers(
        "[[device]]\ntype = \"pcf8591\"\nain0 = { thermistor_c = 25.0 }\n"
        "[[event]]\nat_us = 1000\naction = \"control\"\naddress = 0x48\n"
        "command = \"ain0 thermistor 30\"\n"
        "[[event]]\nat_us = 2000\naction = \"control\"\naddress = 0x48\n"
        "command = \"ain0 code 7\"\n",
        {"read 2", "usleep 1500", "read 2", "usleep 1000", "read 2", "usleep 1000", "read 2"});
    EXPECT_EQ(answers, (Lines{"read 2 = 128 128", "usleep 0", "read 2 = 128 114", "usleep 0",
                              "read 2 = 114 7", "usleep 0", "read 2 = 7 7"}));
}

// An event's input the converter cannot take is the scenario's problem, found when it is read.
TEST(Pcf8591Model, ControlInputItCannotTakeIsAScenarioProblem) {
    std::string path = testing_board::scratch_dir() + "/refused.toml";
    std::ofstream(path) << "[[device]]\ntype = \"pcf8591\"\n"
                           "[[event]]\nat_us = 3000\naction = \"control\"\naddress = 0x48\n"
                           "command = \"ain0 code 256\"\n";
    testing_board::RunResult check = testing_board::check_on_board(path);
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("refused.toml:7: the model refuses 'ain0 code 256': "),
              std::string::npos)
        << check.err;
}

// What `simboard check` says about a converter table: the first problem and its line.
std::string check(const std::string& scenario) {
    std::string path = testing_board::scratch_dir() + "/check.toml";
    {
        std::ofstream file(path);
        file << scenario;
    }
    testing_board::RunResult check = testing_board::check_on_board(path);
    std::string text = check.out + check.err;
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
