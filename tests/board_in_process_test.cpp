// SPDX-License-Identifier: MIT
// A board of the test's own process answers sysprobe's steps as a run of sysprobe on the
// board does: the same result lines, status and event log, for the attribute files, the
// driver-core nodes, links and the I2C adapter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "board_in_process.h"
#include "board_run.h"

using testing_board::on;
using testing_board::probe_in_process;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::sysprobe_path;

namespace {

// One comparison. steps holds sysprobe's words in a single string, with a lone comma between
// steps; scenario is the board's TOML text, and an empty one leaves the board at its defaults.
struct Case {
    const char* name;
    const char* steps;
    const char* scenario;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the struct's raw bytes, which are only pointers.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class InProcessBoard : public testing::TestWithParam<Case> {};

TEST_P(InProcessBoard, AnswersAsARunOfSysprobeDoes) {
    const Case& c = GetParam();
    RunOptions options = on(c.scenario);
    // Set before either run because both take the same options; the VCD comparison at the end
    // needs a trace from each side.
    options.want_vcd = true;
    RunResult here;
    // A false return means that no board could be made here, which is a property of the
    // environment and not a wrong answer, so the test skips.
    if (!probe_in_process(c.steps, options, here)) {
        GTEST_SKIP() << "this process may not make a board of its own here (it needs root for a "
                        "mount namespace without a user namespace)";
    }
    std::vector<std::string> command = {sysprobe_path()};
    std::istringstream words(c.steps);
    // The words are split at whitespace and no shell sees them: \x40 reaches sysprobe as four
    // characters, and an argument with a space in it would become two words.
    for (std::string word; words >> word;) {
        command.push_back(word);
    }
    RunResult run = run_on_board(command, options);
    // Steps that fail, such as writing "sideways" to direction, are result lines and leave the
    // status 0. Another status means the reference run itself broke, and comparing against it
    // would tell nothing.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(here.status, run.status);
    EXPECT_EQ(here.out, run.out);
    EXPECT_EQ(here.err, run.err);
    EXPECT_EQ(here.log, run.log);
    // Two empty logs or traces would compare equal, so the reference must hold something first.
    ASSERT_FALSE(run.log.empty());
    ASSERT_FALSE(run.vcd.empty());
    EXPECT_EQ(here.vcd, run.vcd);
}

// The line starts out exported, so the cases can open its files with no export step before them.
constexpr const char* kInput79 =
    "[[line]]\nnumber = 79\nexported = true\nmodel = \"sequence\"\n"
    "values = [1, 0, 1]\n";
constexpr const char* kPcf8591 = "[[device]]\ntype = \"pcf8591\"\naddress = 0x48\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, InProcessBoard,
    testing::Values(
        Case{"export_drive_and_unexport",
             "open /sys/class/gpio/export w , write 79 , write 79 , "
             "open /sys/class/gpio/gpio79/direction w , write high , write sideways , "
             "open /sys/class/gpio/gpio79/value rw , write 0 , pread 0 8 , write 7 , read 8 , "
             "open /sys/class/gpio/unexport w , write 79 , "
             "open /sys/class/gpio/gpio79/value r",
             ""},
        Case{"reads_of_a_sequence_and_its_edge",
             "open /sys/class/gpio/gpio79/edge w , write both , "
             "open /sys/class/gpio/gpio79/value r , read 8 , "
             "lseek 0 , read 8 , pread 0 8 , read 8",
             kInput79},
        Case{"links_driver_core_and_modes",
             "readlink /sys/class/gpio/gpio79 , stat /sys/class/gpio/gpio79/value , "
             "chmod /sys/class/gpio/gpio79/value 660 , stat /sys/class/gpio/gpio79/value , "
             "open /sys/class/gpio/gpio79/uevent w , write change , "
             "open /sys/class/gpio/gpiochip0/ngpio r , read 8 , "
             "mkdir /sys/class/gpio/gpio79/x , open /sys/class/gpio/gpio79/nothing w+creat",
             kInput79},
        Case{"the_i2c_adapter",
             "open /dev/i2c-0 rw , ioctl I2C_SLAVE 0x48 , write \\x40 , "
             "read 2 , ioctl I2C_SLAVE 0x20 , read 1",
             kPcf8591},
        // On bus 1 the node is /dev/i2c-1.
        Case{"the_i2c_adapter_on_bus_1",
             "open /dev/i2c-1 rw , ioctl I2C_SLAVE 0x48 , write \\x40 , read 2 , "
             "readlink /sys/class/i2c-dev/i2c-1",
             "[i2c]\nbus = 1\n[[device]]\ntype = \"pcf8591\"\naddress = 0x48\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
