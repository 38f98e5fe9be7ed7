// SPDX-License-Identifier: MIT
// gpio_demo through the GPIO character device: every routine prints what it prints through
// sysfs, its lines held by one request for the run; a board without /sys/class/gpio is
// driven through the character device unasked; --check reads line info alone.
#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_run.h"

using testing_board::call_on_board;
using testing_board::gpio_demo_path;
using testing_board::on;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::vcd_changes;

namespace {

std::string example_scenario(const std::string& name) {
    std::ifstream file(std::string(EXAMPLES_DIR) + "/scenarios/" + name + ".toml");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

RunResult run_routine(const std::string& device, const std::vector<std::string>& extra,
                      const std::string& scenario, bool served_shell) {
    RunOptions options = on(scenario);
    options.want_vcd = true;
    options.timeout_s = 300;
    if (served_shell) {
        options.shell = "served";
    }
    std::vector<std::string> command{gpio_demo_path(), "-s", device};
    command.insert(command.end(), extra.begin(), extra.end());
    return run_on_board(command, options);
}

class ThroughTheCharacterDevice : public testing::TestWithParam<const char*> {};

// The routine's standard output and status are its own, whichever way reaches the lines, and
// the lines show the same levels.
TEST_P(ThroughTheCharacterDevice, PrintsWhatItPrintsThroughSysfs) {
    const std::string device = GetParam();
    const std::string scenario = example_scenario(device);
    RunResult sysfs = run_routine(device, {}, scenario, true);
    RunResult chardev = run_routine(device, {"--interface", "chardev"}, scenario, false);
    EXPECT_EQ(chardev.status, sysfs.status) << chardev.err;
    EXPECT_EQ(chardev.out, sysfs.out);
    EXPECT_EQ(chardev.err, "");
    EXPECT_TRUE(chardev.ops("open", "/sys/class/gpio/export").empty() &&
                chardev.ops("write", "/sys/class/gpio/export").empty())
        << "sysfs was used";
    // One request for the run, by gpio_demo, outputs at 0 from the start.
    auto requests = chardev.ops("request", "/dev/gpiochip0");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request["consumer"], "gpio_demo");
        if (request["config"].get<std::string>().rfind("output", 0) == 0) {
            EXPECT_EQ(request["config"], "output 0");
        }
    }
    for (int line : {79, 82, 81}) {
        const std::string name = "gpio" + std::to_string(line);
        auto through_sysfs = vcd_changes(sysfs.vcd, name);
        auto through_chardev = vcd_changes(chardev.vcd, name);
        ASSERT_EQ(through_chardev.size(), through_sysfs.size()) << name;
        for (size_t i = 0; i < through_sysfs.size(); ++i) {
            EXPECT_EQ(through_chardev[i].second, through_sysfs[i].second)
                << name << " change " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, ThroughTheCharacterDevice,
                         testing::Values("relay", "buzzer", "sevencolor", "laseremit", "twocolor",
                                         "littletwocolor", "threecolor", "threecolorsmd",
                                         "pushbotton", "flame"));

// A kernel without sysfs GPIO: the tool says once how it reaches the lines, and runs.
TEST(ThroughTheCharacterDevice, ABoardWithoutSysfsGpioJustWorks) {
    const std::string scenario = "[sysfs]\ngpio = false\n";
    RunResult run = run_routine("relay", {}, scenario, false);
    RunResult sysfs = run_routine("relay", {}, "", true);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, sysfs.out);
    EXPECT_EQ(run.err,
              "gpio_demo: there is no /sys/class/gpio: the lines are reached through the GPIO "
              "character device (--interface chardev)\n");
    EXPECT_EQ(run.ops("write", "/dev/gpiochip0").size(), 20U);
}

// Lines by name, on another chip given by its path; --check looks without requesting.
TEST(ThroughTheCharacterDevice, TakesLineNamesAndChecksWithoutRequesting) {
    const std::string scenario =
        "[[chip]]\nbase = 0\nngpio = 32\n[[chip]]\nbase = 64\nngpio = 32\nlabel = \"header\"\n"
        "[[line]]\nnumber = 81\nname = \"GPIO17\"\n"
        "[[line]]\nnumber = 82\nname = \"GPIO18\"\nexported = true\n";
    RunResult check = run_routine("flame",
                                  {"--check", "--interface", "chardev", "--chip", "/dev/gpiochip1",
                                   "--lines", "GPIO17,GPIO18"},
                                  scenario, false);
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_EQ(check.out,
              "optarg is flame, kavrel_case: flame \n"
              "ok: line 17 (signal): on /dev/gpiochip1 (gpiochip1, \"header\"), named \"GPIO17\"\n"
              "ok: line 17 (signal): free: no consumer holds it\n"
              "note: line 17 (signal): an input now, active-high, bias as the board has it; the "
              "test sets it up as an input\n"
              "ok: line 18 (indicator): on /dev/gpiochip1 (gpiochip1, \"header\"), named "
              "\"GPIO18\"\n"
              "problem: line 18 (indicator): used by \"sysfs\" (exported through "
              "/sys/class/gpio: unexport it): a request for it gets EBUSY\n"
              "note: line 18 (indicator): an input now, active-high, bias as the board has it; "
              "the test sets it up as an output\n");
    EXPECT_TRUE(check.ops("request").empty()) << "--check requested a line";

    RunResult unknown = run_routine(
        "flame", {"--interface", "chardev", "--chip", "gpiochip1", "--lines", "GPIO17,GPIO99"},
        scenario, false);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--lines: the chip has no line named 'GPIO99'"), std::string::npos)
        << unknown.err;
    RunResult with_sysfs =
        run_routine("flame", {"--interface", "sysfs", "--lines", "GPIO17,GPIO18"}, scenario, false);
    EXPECT_EQ(with_sysfs.status, 2);
    RunResult no_chip = run_routine(
        "flame", {"--interface", "chardev", "--chip", "gpiochip7", "--lines", "GPIO17,GPIO18"},
        scenario, false);
    EXPECT_EQ(no_chip.status, 1);
    EXPECT_EQ(no_chip.err,
              "gpio_demo: --lines: cannot look up the line name 'GPIO17': cannot open "
              "/dev/gpiochip7: ENOENT (No such file or directory)\n");
    EXPECT_TRUE(no_chip.ops("request").empty());
}

// The DHT12 reader through the character device: the start signal and the answer on one
// held request, reconfigured between output and input, decoded as through sysfs.
TEST(ThroughTheCharacterDevice, TheDht12ReaderDecodesAFrame) {
    RunOptions options = on(example_scenario("dht12"));
    RunResult run = call_on_board(
        {"gpio_use_chardev", "gpiochip0", ",", "DHT12_init", "79", ",", "DHT12_read"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("H: 55, T: 23\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("modcall: DHT12_read = 0"), std::string::npos) << run.err;
    auto requests = run.ops("request", "/dev/gpiochip0");
    ASSERT_EQ(requests.size(), 1U) << "one request for the reader's line";
    EXPECT_EQ(requests[0]["config"], "output 0");
    EXPECT_GE(run.ops("configure", "/dev/gpiochip0").size(), 1U);
    EXPECT_GT(run.ops("read", "/dev/gpiochip0").size(), 40U * 2U);
}

// A stop signal: the output driven to 0, the request released as the program ends by it.
TEST(ThroughTheCharacterDevice, AStopSignalLeavesTheOutputAt0AndReleasesIt) {
    RunOptions options = on(example_scenario("passivebuzzer"));
    RunResult run =
        run_on_board({"timeout", "--preserve-status", "-s", "INT", "1", gpio_demo_path(),
                      "--interface", "chardev", "-s", "passivebuzzer"},
                     options);
    EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
    auto writes = run.ops("write", "/dev/gpiochip0");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back()["line"], 79);
    EXPECT_EQ(writes.back()["level"], 0);
    auto releases = run.ops("release", "/dev/gpiochip0");
    ASSERT_EQ(releases.size(), 1U);
    EXPECT_EQ(releases[0]["line"], 79);
    EXPECT_GE(releases[0]["t_ns"], writes.back()["t_ns"]);
}

// A line another holder has: the set-up fails with the kernel's reason, and the run counts it.
TEST(ThroughTheCharacterDevice, ALineSysfsHoldsIsRefusedWithItsHolder) {
    RunResult run = run_routine("relay", {"--interface", "chardev"},
                                "[[line]]\nnumber = 79\nexported = true\n", false);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("gpio_demo: line 79: the kernel refused its request on /dev/gpiochip0: "
                           "EBUSY"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the line is used by \"sysfs\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("gpio_demo: the test did not pass: line 79: set-up failed"),
              std::string::npos)
        << run.err;
}

}  // namespace
