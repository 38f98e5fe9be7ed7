// SPDX-License-Identifier: MIT
// The board's i2c-dev adapter node: ioctls, one message per read() and write(), by system calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"
#include "i2c_messages.h"

using testing_board::on;
using testing_board::probe_on_board;
using testing_board::RunOptions;

namespace {

const std::string kOpen = "open /dev/i2c-0 rw , ";

// A register file at 0x48 and one at 0x50 that a kernel driver holds.
const std::string kTwoDevices =
    "[[device]]\ntype = \"registers\"\naddress = 0x48\nsize = 16\ninitial = [1, 2, 3, 4]\n"
    "[[device]]\ntype = \"registers\"\naddress = 0x50\ndriver_owned = true\n";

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
                    // A pointer request with a null pointer: copy_to_user or copy_from_user
                    // fails.
                    IoctlCase{"funcs_null", "I2C_FUNCS", "0", "EFAULT"},
                    IoctlCase{"rdwr_null", "I2C_RDWR", "0", "EFAULT"},
                    IoctlCase{"smbus_null", "I2C_SMBUS", "0", "EFAULT"},
                    IoctlCase{"pec", "I2C_PEC", "1", "0"},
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

// i2c-dev never calls nonseekable_open: pread and pwrite at any offset are one message each,
// the offset ignored. The kernel's lseek gives ESPIPE; through FUSE it succeeds.
TEST(BoardI2c, PreadAndPwriteAtAnyOffsetAreOneMessageEach) {
    auto run = probe_on_board(kOpen +
                                  "ioctl I2C_SLAVE 0x48 , pwrite 0 \\x02 , pread 0 2 , "
                                  "pwrite 4096 \\x01 , pread 77 1",
                              on(kTwoDevices));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "ioctl 0", "pwrite 1", "pread 2 '\\x03\\x04'",
                                        "pwrite 1", "pread 1 '\\x02'"}));
    EXPECT_EQ(testing_board::i2c_messages(run),
              (std::vector<std::string>{"open rw", "ioctl I2C_SLAVE 72", "write 72: 2",
                                        "read 72 (2): 3 4", "write 72: 1", "read 72 (1): 2"}));
}

TEST(BoardI2c, TheNodeIsAbsentWhenTheScenarioSaysSo) {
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

TEST(BoardI2c, FuncsReportsPlainI2cWithEverySmbusTransactionEmulated) {
    auto run = probe_on_board(kOpen + "funcs");
    // I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL_ALL: QUICK, BYTE, BYTE_DATA, WORD_DATA, PROC_CALL,
    // BLOCK_DATA, BLOCK_PROC_CALL, I2C_BLOCK and PEC.
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "funcs 0x0fff8009"}));
}

// SMBus transactions, each as i2c_smbus_xfer_emulated makes it of I2C messages, on the
// register file at 0x48 (registers 0-3 hold 1, 2, 3, 4, the rest 0).
struct SmbusCase {
    const char* name;
    const char* request;  // "RW COMMAND SIZE DATA", as sysprobe's smbus step takes it
    const char* result;
    std::vector<std::string> messages;  // as i2c_messages shows them
};

class SmbusTransaction : public testing::TestWithParam<SmbusCase> {};

TEST_P(SmbusTransaction, IsTheKernelsEmulationOnPlainI2c) {
    const SmbusCase& c = GetParam();
    auto run = probe_on_board(kOpen + "ioctl I2C_SLAVE 0x48 , smbus " + c.request, on(kTwoDevices));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "ioctl 0", std::string("smbus ") + c.result}));
    auto messages = testing_board::i2c_messages(run);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 3, messages.end()), c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmbusTransaction,
    testing::Values(
        SmbusCase{"quick_write", "0 0 0 null", "0", {"write 72:"}},
        SmbusCase{"quick_read", "1 0 0 null", "0", {"read 72 (0):"}},
        SmbusCase{"send_byte", "0 2 1 null", "0", {"write 72: 2"}},
        SmbusCase{"receive_byte", "1 0 1 ''", "0 '\\x01'", {"read 72 (1): 1"}},
        SmbusCase{"read_byte_data", "1 1 2 ''", "0 '\\x02'", {"write 72: 1", "read 72 (1): 2"}},
        SmbusCase{"write_byte_data", "0 5 2 \\xaa", "0 '\\xaa'", {"write 72: 5 170"}},
        SmbusCase{
            "read_word_data", "1 0 3 ''", "0 '\\x01\\x02'", {"write 72: 0", "read 72 (2): 1 2"}},
        SmbusCase{"write_word_data", "0 6 3 \\x34\\x12", "0 '4\\x12'", {"write 72: 6 52 18"}},
        // Registers 14 and 15 take 7 and 8; the pointer wraps, and the read gives registers 0
        // and 1.
        SmbusCase{"process_call",
                  "0 14 4 \\x07\\x08",
                  "0 '\\x01\\x02'",
                  {"write 72: 14 7 8", "read 72 (2): 1 2"}},
        // A block read's first byte is its count: register 0 holds 1, so one byte follows.
        SmbusCase{
            "read_block_data", "1 0 5 ''", "0 '\\x01\\x02'", {"write 72: 0", "read 72 (2): 1 2"}},
        SmbusCase{"write_block_data",
                  "0 8 5 \\x03\\x0b\\x0c\\x0d",
                  "0 '\\x03\\x0b\\x0c\\x0d'",
                  {"write 72: 8 3 11 12 13"}},
        SmbusCase{"read_i2c_block",
                  "1 1 8 \\x03",
                  "0 '\\x03\\x02\\x03\\x04'",
                  {"write 72: 1", "read 72 (3): 2 3 4"}},
        SmbusCase{
            "write_i2c_block", "0 9 8 \\x02\\x55\\x66", "0 '\\x02Uf'", {"write 72: 9 85 102"}},
        // The old numbering of the I2C block read asks for a whole block of 32.
        SmbusCase{"read_i2c_block_broken",
                  "1 12 6 ''",
                  "0 ' \\x00\\x00\\x00\\x00\\x01\\x02\\x03\\x04\\x00\\x00\\x00\\x00\\x00\\x00"
                  "\\x00\\x00\\x00\\x00\\x00\\x00\\x01\\x02\\x03\\x04\\x00\\x00\\x00\\x00\\x00\\x00"
                  "\\x00\\x00'",
                  {"write 72: 12",
                   "read 72 (32): 0 0 0 0 1 2 3 4 0 0 0 0 0 0 0 0 0 0 0 0 1 2 3 4 "
                   "0 0 0 0 0 0 0 0"}},
        // A count of 0 (register 4 holds 0) is no block: the bus driver gives EPROTO.
        SmbusCase{
            "read_block_count_zero", "1 4 5 ''", "EPROTO", {"write 72: 4", "read 72 (1): EPROTO"}},
        SmbusCase{"unknown_size", "1 0 9 ''", "EINVAL", {}},
        SmbusCase{"neither_read_nor_write", "2 0 2 ''", "EINVAL", {}},
        SmbusCase{"null_data_for_byte_data", "1 0 2 null", "EINVAL", {}},
        SmbusCase{"null_data_for_byte_read", "1 0 1 null", "EINVAL", {}},
        SmbusCase{"block_write_above_32", "0 0 5 \\x21", "EINVAL", {}},
        SmbusCase{"i2c_block_above_32", "1 0 8 \\x21", "EINVAL", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoardI2c, SmbusAtAnAddressWithoutDeviceIsTheAdaptersNack) {
    auto run = probe_on_board(kOpen + "ioctl I2C_SLAVE 0x49 , smbus 1 0 2 '' , smbus 0 0 0 null",
                              on(kTwoDevices));
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"open ok", "ioctl 0", "smbus ENXIO", "smbus ENXIO"}));
    auto ioctls = run.ops("ioctl");
    ASSERT_EQ(ioctls.size(), 3u);
    EXPECT_EQ(ioctls[1]["size"], "BYTE_DATA");
    EXPECT_EQ(ioctls[1]["errno"], "ENXIO");
}

TEST(BoardI2c, PecAddsTheSmbusPacketErrorCodeAndChecksTheOneRead) {
    // CRC-8 (x^8 + x^2 + x + 1) over the address byte and the data: 0x90 5 0xaa gives 0xb7;
    // a read of register 1 sees 0x90 1 0x91 2, whose code 0xc7 register 2 holds here.
    std::string device =
        "[[device]]\ntype = \"registers\"\naddress = 0x48\nsize = 16\ninitial = [1, 2, 0xc7, 9]\n";
    auto run = probe_on_board(kOpen +
                                  "ioctl I2C_SLAVE 0x48 , ioctl I2C_PEC 1 , smbus 0 5 2 \\xaa ,"
                                  " smbus 1 1 2 '' , smbus 1 2 2 '' , ioctl I2C_PEC 0 ,"
                                  " smbus 1 2 2 ''",
                              on(device));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{
                               "open ok", "ioctl 0", "ioctl 0", "smbus 0 '\\xaa'",
                               "smbus 0 '\\x02'", "smbus EBADMSG", "ioctl 0", "smbus 0 '\\xc7'"}));
    auto writes = run.ops("i2c_write");
    ASSERT_GE(writes.size(), 1u);
    EXPECT_EQ(writes[0]["data"], (std::vector<int>{5, 0xaa, 0xb7}));
    auto reads = run.ops("i2c_read");
    ASSERT_GE(reads.size(), 1u);
    EXPECT_EQ(reads[0]["count"], 2);  // the data byte and the device's code
}

// I2C_RDWR: up to 42 messages of at most 8192 bytes, each to its own address, as one transfer.
struct RdwrCase {
    const char* name;
    std::string messages;  // sysprobe's rdwr words
    std::string result;
};

class RdwrTransfer : public testing::TestWithParam<RdwrCase> {};

TEST_P(RdwrTransfer, ChecksAndTransfersAsI2cDev) {
    const RdwrCase& c = GetParam();
    auto run = probe_on_board(kOpen + "rdwr " + c.messages, on(kTwoDevices));
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"open ok", "rdwr " + c.result}));
}

std::string repeated(const std::string& word, int times, const std::string& between = " ") {
    std::string words;
    for (int i = 0; i < times; ++i) {
        words += (i > 0 ? between : "") + word;
    }
    return words;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RdwrTransfer,
    testing::Values(RdwrCase{"write_then_read", "w0x48:\\x01 r0x48:3", "2 '\\x02\\x03\\x04'"},
                    RdwrCase{"each_message_its_own_address", "w0x50:\\x00 r0x50:1 r0x48:1",
                             "3 '\\x00' '\\x01'"},
                    RdwrCase{"forty_two_messages", repeated("w0x48:\\x00", 42), "42"},
                    RdwrCase{"forty_three_messages", repeated("w0x48:\\x00", 43), "EINVAL"},
                    RdwrCase{"no_message", "", "EINVAL"},
                    RdwrCase{"read_of_8193_bytes", "r0x48:8193", "EINVAL"},
                    RdwrCase{"nack_on_the_second", "w0x48:\\x00 r0x49:1", "ENXIO"},
                    // A length from the device: its first byte counts those after the extra one.
                    // The caller's message keeps its length; only the buffer comes back.
                    RdwrCase{"length_from_the_device", "w0x48:\\x00 b0x48:33:1",
                             "2 '\\x01\\x02" + repeated("\\x00", 31, "") + "'"},
                    RdwrCase{"length_buffer_too_short", "w0x48:\\x00 b0x48:32:1", "EINVAL"},
                    RdwrCase{"length_without_extra_byte", "w0x48:\\x00 b0x48:33:0", "EINVAL"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoardI2c, RdwrMessagesAfterTheFirstFollowARepeatedStart) {
    auto run =
        probe_on_board(kOpen + "rdwr w0x48:\\x01 r0x48:2 , rdwr r0x48:8192", on(kTwoDevices));
    ASSERT_EQ(run.lines().size(), 3u);
    EXPECT_EQ(run.lines()[1], "rdwr 2 '\\x02\\x03'");
    EXPECT_EQ(run.lines()[2].substr(0, 7), "rdwr 1 ");
    auto ioctls = run.ops("ioctl");
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(ioctls[0]["nmsgs"], 2);
    auto reads = run.ops("i2c_read");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].value("restart", false), true);
    EXPECT_EQ(reads[1].value("restart", false), false);
    EXPECT_EQ(reads[1]["data"].size(), 8192u);
    EXPECT_EQ(run.ops("i2c_write")[0].value("restart", false), false);
}

// An SMBus-only adapter, as the kernel's i2c-stub makes one (answers taken from that driver on
// the distribution's kernel): its chip at 0x48 keeps sixteen-bit registers that the
// transactions reach directly, and nothing at another address answers ENODEV.
const std::string kSmbusAdapter =
    "[i2c]\nadapter = \"smbus\"\nnack_errno = \"ENODEV\"\n"
    "[[device]]\ntype = \"i2c-stub\"\naddress = 0x48\n"
    "[[device]]\ntype = \"registers\"\naddress = 0x50\ninitial = [7, 8, 9]\n";

struct SmbusAdapterCase {
    const char* name;
    const char* steps;  // after the open and I2C_SLAVE 0x48
    std::vector<std::string> results;
};

class SmbusAdapter : public testing::TestWithParam<SmbusAdapterCase> {};

TEST_P(SmbusAdapter, AnswersAsI2cStub) {
    const SmbusAdapterCase& c = GetParam();
    auto run = probe_on_board(kOpen + "ioctl I2C_SLAVE 0x48 , " + c.steps, on(kSmbusAdapter));
    std::vector<std::string> expected{"open ok", "ioctl 0"};
    expected.insert(expected.end(), c.results.begin(), c.results.end());
    EXPECT_EQ(run.lines(), expected) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmbusAdapter,
    testing::Values(
        // QUICK, BYTE, BYTE_DATA, WORD_DATA and I2C_BLOCK; no I2C, PEC or SMBus blocks.
        SmbusAdapterCase{"funcs", "funcs", {"funcs 0x0c7f0000"}},
        // i2c-dev refuses plain transfers on an adapter without I2C_FUNC_I2C.
        SmbusAdapterCase{"plain_transfers",
                         "read 1 , write \\x10 , rdwr w0x48:\\x10 r0x48:1 , rdwr",
                         {"read EOPNOTSUPP", "write EOPNOTSUPP", "rdwr EOPNOTSUPP", "rdwr EINVAL"}},
        // A word and the byte of the next register are apart; a byte read goes on from the
        // register after the last byte transaction's.
        SmbusAdapterCase{"words_and_bytes",
                         "smbus 0 0x20 3 \\x34\\x12 , smbus 1 0x21 2 '' , smbus 1 0x20 2 '' ,"
                         " smbus 1 0x20 3 '' , smbus 0 0x10 2 Z , smbus 1 0 1 '' , smbus 1 0 1 ''",
                         {"smbus 0 '4\\x12'", "smbus 0 '\\x00'", "smbus 0 '4'", "smbus 0 '4\\x12'",
                          "smbus 0 'Z'", "smbus 0 '\\x00'", "smbus 0 '\\x00'"}},
        SmbusAdapterCase{"i2c_block",
                         "smbus 0 0x30 8 \\x02\\x01\\x02 , smbus 1 0x30 8 \\x03 ,"
                         " smbus 1 0x30 8 \\x00 , smbus 1 0xff 8 \\x04 , smbus 1 0 8 \\x21",
                         {"smbus 0 '\\x02\\x01\\x02'", "smbus 0 '\\x03\\x01\\x02\\x00'",
                          "smbus EINVAL", "smbus 0 '\\x01\\x00'", "smbus EINVAL"}},
        // SMBus blocks are kept by command once written, and set the register's word.
        SmbusAdapterCase{"smbus_block",
                         "smbus 1 0x40 5 '' , smbus 0 0x40 5 \\x02\\xaa\\xbb , smbus 1 0x40 5 '' ,"
                         " smbus 1 0x40 3 ''",
                         {"smbus EOPNOTSUPP", "smbus 0 '\\x02\\xaa\\xbb'",
                          "smbus 0 '\\x02\\xaa\\xbb'", "smbus 0 '\\x02\\xaa'"}},
        SmbusAdapterCase{"process_calls",
                         "smbus 0 0 4 \\x01\\x02 , smbus 0 0 7 \\x01\\x01",
                         {"smbus EOPNOTSUPP", "smbus EOPNOTSUPP"}},
        // PEC is not among its functions: a transaction goes through without it.
        SmbusAdapterCase{"pec_ignored",
                         "ioctl I2C_PEC 1 , smbus 0 1 2 \\x05 , smbus 1 1 2 ''",
                         {"ioctl 0", "smbus 0 '\\x05'", "smbus 0 '\\x05'"}},
        SmbusAdapterCase{"no_device",
                         "ioctl I2C_SLAVE 0x49 , smbus 0 0 0 null , smbus 1 0 2 '' , read 1",
                         {"ioctl 0", "smbus ENODEV", "smbus ENODEV", "read EOPNOTSUPP"}},
        // A device that speaks I2C messages gets the transaction as such an adapter puts it on
        // the wire.
        SmbusAdapterCase{"message_device",
                         "ioctl I2C_SLAVE 0x50 , smbus 1 1 2 '' , smbus 1 0 3 ''",
                         {"ioctl 0", "smbus 0 '\\x08'", "smbus 0 '\\x07\\x08'"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
