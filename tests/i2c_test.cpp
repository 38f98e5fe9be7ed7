// SPDX-License-Identifier: MIT
// I2C register transfers on the board's adapter node: the messages each call puts on the
// bus, what it prints and what it returns.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "board_run.h"
#include "i2c_messages.h"

using testing_board::call_on_board;
using testing_board::i2c_messages;
using testing_board::modcall_lines;
using testing_board::product_errors;
using testing_board::RunOptions;
using testing_board::RunResult;

namespace {

using Lines = std::vector<std::string>;

// A register file at 0x48 whose registers 0-7 hold 10-17.
constexpr const char* kRegisters = R"(
[[device]]
type = "registers"
address = 0x48
initial = [10, 11, 12, 13, 14, 15, 16, 17]
)";

constexpr const char* kRegistersWriteFails = R"(
[[device]]
type = "registers"
address = 0x48
[[fault]]
path = "/dev/i2c-0"
op = "write"
errno = "EIO"
)";

constexpr const char* kRegistersFirstReadFails = R"(
[[device]]
type = "registers"
address = 0x48
initial = [10, 11, 12, 13, 14, 15, 16, 17]
[[fault]]
path = "/dev/i2c-0"
op = "read"
errno = "EIO"
count = 1
)";

// A converter whose reads stop after two bytes.
constexpr const char* kShortReads = R"(
[[device]]
type = "pcf8591"
ain0 = { code = 100 }
short_read = 2
)";

constexpr const char* kNoDevice = "";

RunOptions board(const char* scenario) {
    RunOptions options;
    options.scenario = scenario;
    options.timeout_s = 30;
    return options;
}

// modcall's lines with an opened descriptor's number, which depends on what the run
// inherited, shown as "i2c_open = a descriptor".
Lines results_of(const RunResult& run) {
    Lines lines = modcall_lines(run);
    for (std::string& line : lines) {
        if (line.rfind("i2c_open = ", 0) == 0 && line.size() > 11 &&
            std::isdigit(static_cast<unsigned char>(line[11])) != 0) {
            line = "i2c_open = a descriptor";
        }
    }
    return lines;
}

struct TransferCase {
    const char* name;
    const char* scenario;
    Lines calls;     // modcall calls after the open and I2C_SLAVE 0x48
    Lines messages;  // what the adapter saw after those two
    std::string out;
    Lines results;  // modcall's lines for the calls
};

// Case names, not bytes, in failure messages.
void PrintTo(const TransferCase& c, std::ostream* out) {
    *out << c.name;
}

class Transfer : public testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, MessagesOutputAndResult) {
    const TransferCase& c = GetParam();
    Lines calls = {"i2c_open", "/dev/i2c-0", ",", "i2c_slave", "0x48", ","};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    RunResult run = call_on_board(calls, board(c.scenario));
    ASSERT_EQ(run.status, 0) << run.err;

    Lines messages = {"open rw", "ioctl I2C_SLAVE 72"};
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(i2c_messages(run), messages);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(product_errors(run), "");
    Lines results = {"i2c_open = a descriptor", "i2c_slave = 0"};
    results.insert(results.end(), c.results.begin(), c.results.end());
    EXPECT_EQ(results_of(run), results);
}

INSTANTIATE_TEST_SUITE_P(
    I2c, Transfer,
    testing::Values(
        TransferCase{"WriteSendsRegisterAndDataInOneMessage",
                     kRegisters,
                     {"i2c_write_bytes", "5", "1", "2", "3"},
                     {"write 72: 5 1 2 3"},
                     "",
                     {"i2c_write_bytes = 0"}},
        TransferCase{"WriteOfNoDataSendsTheRegisterAlone",
                     kRegisters,
                     {"i2c_write_bytes", "5"},
                     {"write 72: 5"},
                     "",
                     {"i2c_write_bytes = 0"}},
        TransferCase{"WriteWithNoDeviceFailsSilently",
                     kNoDevice,
                     {"i2c_write_bytes", "5", "1"},
                     {"write 72: 5 1 ENXIO"},
                     "",
                     {"i2c_write_bytes = -1"}},
        TransferCase{"WriteRefusedFailsSilently",
                     kRegistersWriteFails,
                     {"i2c_write_bytes", "5", "1"},
                     {"write 72: 5 1 EIO"},
                     "",
                     {"i2c_write_bytes = -1"}},
        TransferCase{"ReadWritesTheRegisterThenReadsInItsOwnMessage",
                     kRegisters,
                     {"i2c_read_bytes", "2", "4"},
                     {"write 72: 2", "read 72 (4): 12 13 14 15"},
                     "",
                     {"buffer 12 13 14 15 238 238 238 238", "i2c_read_bytes = 0"}},
        // A read of 0 bytes is answered by the kernel's FUSE layer: only the write shows.
        TransferCase{"ReadOfNothingWritesTheRegisterOnly",
                     kRegisters,
                     {"i2c_read_bytes", "2", "0"},
                     {"write 72: 2"},
                     "",
                     {"buffer 238 238 238 238", "i2c_read_bytes = 0"}},
        TransferCase{"ShortReadSucceedsAndLeavesTheRestOfTheBuffer",
                     kShortReads,
                     {"i2c_read_bytes", "0x40", "5"},
                     {"write 72: 64", "read 72 (5): 128 100"},
                     "",
                     {"buffer 128 100 238 238 238 238 238 238 238", "i2c_read_bytes = 0"}},
        TransferCase{"ReadWithNoDeviceStopsAfterTheRegisterWrite",
                     kNoDevice,
                     {"i2c_read_bytes", "2", "4"},
                     {"write 72: 2 ENXIO"},
                     "Failed to reset the write address\n",
                     {"buffer 238 238 238 238 238 238 238 238", "i2c_read_bytes = -1"}},
        TransferCase{"ReadWhoseRegisterWriteIsRefused",
                     kRegistersWriteFails,
                     {"i2c_read_bytes", "2", "4"},
                     {"write 72: 2 EIO"},
                     "Failed to reset the write address\n",
                     {"buffer 238 238 238 238 238 238 238 238", "i2c_read_bytes = -1"}},
        // One failed read, not retried; the descriptor stays open and the next call works.
        TransferCase{"FailedReadIsReportedOnceAndTheDescriptorStaysUsable",
                     kRegistersFirstReadFails,
                     {"i2c_read_bytes", "2", "4", ",", "i2c_read_bytes", "2", "4"},
                     {"write 72: 2", "read 72 (4): EIO", "write 72: 2", "read 72 (4): 12 13 14 15"},
                     "Read data fail\n",
                     {"buffer 238 238 238 238 238 238 238 238", "i2c_read_bytes = -1",
                      "buffer 12 13 14 15 238 238 238 238", "i2c_read_bytes = 0"}}),
    [](const testing::TestParamInfo<TransferCase>& param) {
        return std::string(param.param.name);
    });

// i2c-dev cuts a message to 8192 bytes: a register byte and 8191 data bytes still go out
// whole, one more data byte makes the write short, which is a failure.
TEST(I2cWrite, MessageSizeLimitOfTheAdapter) {
    for (int count : {8191, 8192}) {
        Lines calls = {"i2c_open", "/dev/i2c-0",      ",", "i2c_slave", "0x48",
                       ",",        "i2c_write_bytes", "7"};
        calls.insert(calls.end(), static_cast<size_t>(count), "9");
        RunResult run = call_on_board(calls, board(kRegisters));
        ASSERT_EQ(run.status, 0) << run.err;
        auto writes = run.ops("i2c_write");
        ASSERT_EQ(writes.size(), 1U) << "count " << count;
        EXPECT_EQ(writes[0]["data"].size(), 8192U) << "count " << count;
        EXPECT_EQ(writes[0]["data"][0], 7) << "count " << count;
        EXPECT_EQ(modcall_lines(run).back(),
                  count == 8191 ? "i2c_write_bytes = 0" : "i2c_write_bytes = -1");
        EXPECT_EQ(run.out, "");
    }
}

struct OpenCase {
    const char* name;
    const char* scenario;
    Lines messages;
    std::string errors;  // what the product wrote on standard error
    std::string result;
};

// Case names, not bytes, in failure messages.
void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

class Open : public testing::TestWithParam<OpenCase> {};

TEST_P(Open, ResultAndSystemErrorLine) {
    const OpenCase& c = GetParam();
    RunResult run = call_on_board({"i2c_open", "/dev/i2c-0"}, board(c.scenario));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(i2c_messages(run), c.messages);
    EXPECT_EQ(product_errors(run), c.errors);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(results_of(run), Lines{c.result});
}

INSTANTIATE_TEST_SUITE_P(
    I2c, Open,
    testing::Values(OpenCase{"OpensTheNodeForReadingAndWriting",
                             kNoDevice,
                             {"open rw"},
                             "",
                             "i2c_open = a descriptor"},
                    // The lookup fails before any open reaches the node.
                    OpenCase{"MissingNode",
                             "[i2c]\npresent = false\n",
                             {},
                             "Unable to open i2c controlfile: No such file or directory\n",
                             "i2c_open = -1"},
                    OpenCase{"RefusedNode",
                             "[[fault]]\npath = \"/dev/i2c-0\"\nop = \"open\"\n"
                             "errno = \"EACCES\"\n",
                             {"open rw EACCES"},
                             "Unable to open i2c controlfile: Permission denied\n",
                             "i2c_open = -1"}),
    [](const testing::TestParamInfo<OpenCase>& param) { return std::string(param.param.name); });

}  // namespace
