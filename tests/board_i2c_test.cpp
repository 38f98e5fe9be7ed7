// SPDX-License-Identifier: MIT
// The board's i2c-dev adapter node: ioctls, one message per read() and write(), by system calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"

using testing_board::probe_on_board;
using testing_board::RunOptions;

namespace {

const std::string kOpen = "open /dev/i2c-0 rw , ";

// A register file at 0x48 and one at 0x50 that a kernel driver holds.
const std::string kTwoDevices =
    "[[device]]\ntype = \"registers\"\naddress = 0x48\nsize = 16\ninitial = [1, 2, 3, 4]\n"
    "[[device]]\ntype = \"registers\"\naddress = 0x50\ndriver_owned = true\n";

RunOptions on(const std::string& scenario) {
    RunOptions options;
    options.scenario = scenario;
    return options;
}

struct IoctlCase {
    const char* name;
    const char* request;
    const char* argument;
    const char* result;
};

class AdapterIoctl : public testing::TestWithParam<IoctlCase> {};

TEST_P(AdapterIoctl, AnswersAsI2cDev) {
    const IoctlCase& c = GetParam();
    auto run = probe_on_board(kOpen + "ioctl " + c.request + " " + c.argument, on(kTwoDevices));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", std::string("ioctl ") + c.result}));
    auto logged = run.ops("ioctl", "/dev/i2c-0");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["arg"], std::stoul(c.argument, nullptr, 0));
    EXPECT_EQ(logged[0].value("errno", "0"), std::string(c.result));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterIoctl,
    testing::Values(IoctlCase{"slave_device", "I2C_SLAVE", "0x48", "0"},
                    IoctlCase{"slave_no_device_yet", "I2C_SLAVE", "0x49", "0"},
                    IoctlCase{"slave_reserved_low_address", "I2C_SLAVE", "0x03", "0"},
                    IoctlCase{"slave_highest", "I2C_SLAVE", "0x7f", "0"},
                    IoctlCase{"slave_above_seven_bits", "I2C_SLAVE", "0x80", "EINVAL"},
                    IoctlCase{"slave_driver_owned", "I2C_SLAVE", "0x50", "EBUSY"},
                    IoctlCase{"force_driver_owned", "I2C_SLAVE_FORCE", "0x50", "0"},
                    IoctlCase{"force_above_seven_bits", "I2C_SLAVE_FORCE", "0x80", "EINVAL"},
                    IoctlCase{"timeout", "I2C_TIMEOUT", "10", "0"},
                    IoctlCase{"timeout_int_max", "I2C_TIMEOUT", "0x7fffffff", "0"},
                    IoctlCase{"timeout_above_int_max", "I2C_TIMEOUT", "0x80000000", "EINVAL"},
                    IoctlCase{"retries", "I2C_RETRIES", "3", "0"},
                    IoctlCase{"retries_above_int_max", "I2C_RETRIES", "0x80000000", "EINVAL"},
                    // Pointer requests cannot move their data through a FUSE file.
                    IoctlCase{"funcs", "I2C_FUNCS", "0", "EOPNOTSUPP"},
                    IoctlCase{"rdwr", "I2C_RDWR", "0", "EOPNOTSUPP"},
                    IoctlCase{"smbus", "I2C_SMBUS", "0", "EOPNOTSUPP"},
                    IoctlCase{"unknown", "0x1234", "0", "ENOTTY"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoardI2c, EachReadAndWriteIsOneMessageToTheSelectedAddress) {
    auto run = probe_on_board(kOpen +
                                  "ioctl I2C_SLAVE 0x48 , write \\x01 , read 3 ,"
                                  " write \\x02\\xaa\\xbb , write \\x02 , read 2",
                              on(kTwoDevices));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "ioctl 0", "write 1", "read 3 '\\x02\\x03\\x04'",
                                        "write 3", "write 1", "read 2 '\\xaa\\xbb'"}));
    auto writes = run.ops("i2c_write");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1]["addr"], 0x48);
    EXPECT_EQ(writes[1]["data"], (std::vector<int>{2, 0xaa, 0xbb}));
    auto reads = run.ops("i2c_read");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]["count"], 3);
    EXPECT_EQ(reads[0]["data"], (std::vector<int>{2, 3, 4}));
}

TEST(BoardI2c, TheAddressIsZeroBeforeAnySelection) {
    auto run = probe_on_board(kOpen + "write \\x00 , read 1", on(kTwoDevices));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "write ENXIO", "read ENXIO"}));
    auto writes = run.ops("i2c_write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["addr"], 0);
    EXPECT_EQ(writes[0]["errno"], "ENXIO");
}

TEST(BoardI2c, ANackIsEnxioOrTheAdaptersOwnErrno) {
    std::string steps = kOpen + "ioctl I2C_SLAVE 0x49 , write \\x00 , read 1";
    auto documented = probe_on_board(steps, on(kTwoDevices));
    EXPECT_EQ(documented.lines(),
              (std::vector<std::string>{"open ok", "ioctl 0", "write ENXIO", "read ENXIO"}));
    auto remote = probe_on_board(steps, on("[i2c]\nnack_errno = \"EREMOTEIO\"\n"));
    EXPECT_EQ(remote.lines(), (std::vector<std::string>{"open ok", "ioctl 0", "write EREMOTEIO",
                                                        "read EREMOTEIO"}));
}

TEST(BoardI2c, TenBitModeWidensTheAddressesAndReachesNoSevenBitDevice) {
    auto run = probe_on_board(kOpen +
                                  "ioctl I2C_TENBIT 1 , ioctl I2C_SLAVE 0x3ff , ioctl I2C_SLAVE "
                                  "0x400 , ioctl I2C_SLAVE 0x48 , read 1 , ioctl I2C_TENBIT 0 ,"
                                  " read 1 , ioctl I2C_SLAVE 0x3ff",
                              on(kTwoDevices));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "ioctl 0", "ioctl 0",
                                                     "ioctl EINVAL", "ioctl 0", "read ENXIO",
                                                     "ioctl 0", "read 1 '\\x01'", "ioctl EINVAL"}));
}

TEST(BoardI2c, AMessageIsAtMost8192Bytes) {
    auto run = probe_on_board(kOpen + "ioctl I2C_SLAVE 0x48 , read 9000", on(kTwoDevices));
    ASSERT_EQ(run.lines().size(), 3u);
    EXPECT_EQ(run.lines()[2].substr(0, 10), "read 8192 ");
    auto reads = run.ops("i2c_read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["count"], 9000);
    EXPECT_EQ(reads[0]["data"].size(), 8192u);
}

TEST(BoardI2c, EmptyMessagesNeverReachTheBus) {
    // FUSE does not pass a 0-byte read() or write() on, so no message goes out.
    auto run = probe_on_board(kOpen + "ioctl I2C_SLAVE 0x49 , write '' , read 0", on(kTwoDevices));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "ioctl 0", "write 0", "read 0 ''"}));
    EXPECT_TRUE(run.ops("i2c_write").empty());
    EXPECT_TRUE(run.ops("i2c_read").empty());
}

TEST(BoardI2c, TheNodeCannotSeekAndIsAbsentWhenTheScenarioSaysSo) {
    auto seek = probe_on_board(kOpen + "lseek 0");
    EXPECT_EQ(seek.lines(), (std::vector<std::string>{"open ok", "lseek ESPIPE"}));
    auto absent = probe_on_board("open /dev/i2c-0 rw", on("[i2c]\npresent = false\n"));
    EXPECT_EQ(absent.lines(), std::vector<std::string>{"open ENOENT"});
}

TEST(BoardI2c, FaultsHitTheAdapterNodeOperations) {
    auto run = probe_on_board(kOpen +
                                  "ioctl I2C_SLAVE 0x48 , ioctl I2C_SLAVE 0x48 , write \\x00 ,"
                                  " read 1 , read 1",
                              on(kTwoDevices + "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"ioctl\"\n"
                                               "errno = \"EIO\"\ncount = 1\n"
                                               "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"read\"\n"
                                               "errno = \"ETIMEDOUT\"\ncount = 1\n"));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "ioctl EIO", "ioctl 0", "write 1",
                                                     "read ETIMEDOUT", "read 1 '\\x01'"}));
}

}  // namespace
