// SPDX-License-Identifier: MIT
// Other programs that speak the kernel's interfaces run unmodified on the board and see what
// a kernel would show them: i2c-tools, smbus2 and node's i2c-bus on the I2C adapter;
// python3-periphery, node's onoff and rpi-gpio, inotifywait and C programs that wait for edges
// on sysfs GPIO; event loops under the virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_run.h"
#include "i2c_messages.h"

using testing_board::i2c_messages;
using testing_board::on;
using testing_board::run_on_board;
using testing_board::RunOptions;

namespace {

// The program's path on PATH or in the system directories, or empty.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

#define REQUIRE_PROGRAM(variable, name)                                                  \
    std::string variable = find_program(name);                                           \
    if ((variable).empty()) {                                                            \
        GTEST_SKIP() << (name) << " is not installed (tools/debian-packages brings it)"; \
    }

// A PCF8591 at 0x48 with fixed codes on three inputs, and a device a kernel driver holds.
const std::string kPcf8591 =
    "[[device]]\ntype = \"pcf8591\"\nain0 = { code = 100 }\nain1 = { code = 200 }\n"
    "ain2 = { code = 50 }\n"
    "[[device]]\ntype = \"registers\"\naddress = 0x50\ndriver_owned = true\n";

TEST(I2cTools, DetectFindsThePcf8591AndMarksTheDriversAddress) {
    REQUIRE_PROGRAM(i2cdetect, "i2cdetect");
    auto run = run_on_board({i2cdetect, "-y", "0"}, on(kPcf8591));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
              "00:                         -- -- -- -- -- -- -- -- \n"
              "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
              "20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
              "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
              "40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- -- \n"
              "50: UU -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
              "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
              "70: -- -- -- -- -- -- -- --                         \n");
}

TEST(I2cTools, ListFindsTheAdapterByItsClassEntry) {
    REQUIRE_PROGRAM(i2cdetect, "i2cdetect");
    auto run = run_on_board({i2cdetect, "-l"}, on(kPcf8591));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "i2c-0\ti2c       \tsimboard I2C adapter            \tI2C adapter\n");
    auto none = run_on_board({i2cdetect, "-l"}, on("[i2c]\npresent = false\n"));
    EXPECT_EQ(none.out, "");
}

// On a board whose adapter is bus 1 (a Raspberry Pi's header), i2c-tools find it by that
// number alone: bus 0 is not there.
TEST(I2cTools, AnAdapterOnBus1IsFoundAndReachedAsBus1) {
    REQUIRE_PROGRAM(i2cdetect, "i2cdetect");
    REQUIRE_PROGRAM(i2cget, "i2cget");
    const auto board = on("[i2c]\nbus = 1\n" + kPcf8591);
    auto list = run_on_board({i2cdetect, "-l"}, board);
    EXPECT_EQ(list.out, "i2c-1\ti2c       \tsimboard I2C adapter            \tI2C adapter\n");
    auto detect = run_on_board({i2cdetect, "-y", "1"}, board);
    EXPECT_EQ(detect.status, 0) << detect.err;
    EXPECT_NE(detect.out.find("\n40: -- -- -- -- -- -- -- -- 48 -- "), std::string::npos)
        << detect.out;
    EXPECT_NE(detect.out.find("\n50: UU -- "), std::string::npos) << detect.out;
    auto get =
        run_on_board({"/bin/sh", "-c", i2cget + " -y 1 0x48; " + i2cget + " -y 1 0x48"}, board);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "0x80\n0x64\n");
    EXPECT_EQ(get.ops("open", "/dev/i2c-1").size(), 2U);
    auto on_bus_0 = run_on_board({i2cget, "-y", "0", "0x48"}, board);
    EXPECT_NE(on_bus_0.status, 0);
    EXPECT_NE(on_bus_0.err.find("/dev/i2c-0"), std::string::npos) << on_bus_0.err;
    EXPECT_TRUE(on_bus_0.ops("i2c_read").empty());
}

TEST(I2cTools, FunctionalityIsThatOfAnAdapterThatEmulatesSmbus) {
    REQUIRE_PROGRAM(i2cdetect, "i2cdetect");
    auto run = run_on_board({i2cdetect, "-F", "0"}, on(kPcf8591));
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* line :
         {"I2C                              yes", "SMBus Quick Command              yes",
          "SMBus Read Byte                  yes", "SMBus Block Read                 yes",
          "I2C Block Read                   yes"}) {
        EXPECT_NE(run.out.find(std::string(line) + "\n"), std::string::npos) << line;
    }
}

TEST(I2cTools, GetSetAndTransferTalkToThePcf8591AsToTheChip) {
    REQUIRE_PROGRAM(i2cget, "i2cget");
    REQUIRE_PROGRAM(i2cset, "i2cset");
    REQUIRE_PROGRAM(i2ctransfer, "i2ctransfer");
    // Each read's first byte is the conversion before it: 0x80 at power-on, then the
    // channel the last control byte chose (AIN0 100, AIN1 200, AIN2 50).
    std::string script = i2cget + " -y 0 0x48; " + i2cget + " -y 0 0x48; " + i2cset +
                         " -y 0 0x48 0x41; " + i2cget + " -y 0 0x48; " + i2cget +
                         " -y 0 0x48 0x42 b; " + i2ctransfer + " -y 0 w1@0x48 0x40 r3; " + i2cset +
                         " -y 0 0x48 0x40 0x99";
    auto run = run_on_board({"/bin/sh", "-c", script}, on(kPcf8591));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0x80\n0x64\n0x64\n0xc8\n0x32 0x64 0x64\n");
    std::vector<std::string> bus;
    for (const std::string& message : i2c_messages(run)) {
        if (message.rfind("read ", 0) == 0 || message.rfind("write ", 0) == 0) {
            bus.push_back(message);
        }
    }
    EXPECT_EQ(bus, (std::vector<std::string>{"read 72 (1): 128", "read 72 (1): 100", "write 72: 65",
                                             "read 72 (1): 100", "write 72: 66", "read 72 (1): 200",
                                             "write 72: 64", "read 72 (3): 50 100 100",
                                             "write 72: 64 153"}));
}

// A PCF8591 at 0x48 as above and a register file at 0x50 for the SMBus calls.
const std::string kPcf8591AndRegisters =
    "[[device]]\ntype = \"pcf8591\"\nain0 = { code = 100 }\nain1 = { code = 200 }\n"
    "ain2 = { code = 50 }\n"
    "[[device]]\ntype = \"registers\"\naddress = 0x50\n";

RunOptions on_clock(const std::string& scenario, const std::string& clock) {
    RunOptions options = on(scenario);
    options.clock = clock;
    options.timeout_s = 60;
    return options;
}

const std::string kClients = CLIENTS_DIR;

#define REQUIRE_NODE_MODULE(node, module)                                                         \
    REQUIRE_PROGRAM(node, "node");                                                                \
    if (access((kClients + "/node_modules/" module "/package.json").c_str(), R_OK) != 0) {        \
        GTEST_SKIP() << module " is not installed: npm ci in tests/clients (tools/test runs it)"; \
    }

class OnBothClocks : public testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Clocks, OnBothClocks, testing::Values("real", "virtual"));

// i2c-bus does its raw transfers with pread and pwrite at offset 0, its SMBus calls through
// I2C_SMBUS.
const std::string kNodeI2cBusAnswers =
    "i2cWrite 1\ni2cRead 3 0x80 0xc8 0xc8\ni2cWriteSync 1\ni2cReadSync 2 0xc8 0x32\n"
    "readByte 0xab\nreadWord 1234\nreadI2cBlock 3 0x01 0x02 0x03\nreceiveByte 0xab\n"
    "scan 0x48 0x50\ni2cFuncs true true true\nnobody at 0x51 ENXIO\n";

TEST_P(OnBothClocks, NodeI2cBusRawAndSmbusCallsReachTheModels) {
    REQUIRE_NODE_MODULE(node, "i2c-bus");
    auto run =
        run_on_board({node, kClients + "/i2c_bus.js"}, on_clock(kPcf8591AndRegisters, GetParam()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kNodeI2cBusAnswers);
    auto messages = i2c_messages(run);
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.begin() + 6),
              (std::vector<std::string>{"write 72: 65", "read 72 (3): 128 200 200", "write 72: 66",
                                        "read 72 (2): 200 50"}));
}

const std::string kSmbus2Answers =
    "i2c_rdwr 0x80 0xc8 0xc8\nread_byte_data 0xab\nread_word_data 0x1234\n"
    "read_i2c_block_data [1, 2, 3]\nnobody at 0x51 ENXIO\n";

TEST_P(OnBothClocks, Smbus2RdwrAndSmbusCallsReachTheModels) {
    if (access("/usr/lib/python3/dist-packages/smbus2/__init__.py", R_OK) != 0) {
        GTEST_SKIP() << "python3-smbus2 is not installed (tools/debian-packages brings it)";
    }
    auto run = run_on_board({"/usr/bin/python3", kClients + "/smbus2_rdwr.py"},
                            on_clock(kPcf8591AndRegisters, GetParam()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kSmbus2Answers);
    auto reads = run.ops("i2c_read");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].value("restart", false), true);
}

// Opened by bus number 1 on a board whose adapter is bus 1, each library reaches the same
// models and gets the same answers as on bus 0, through /dev/i2c-1.
TEST(I2cLibraries, OpenBus1ByNumberOnABoardOfBus1) {
    const RunOptions board = on("[i2c]\nbus = 1\n" + kPcf8591AndRegisters);
    if (access("/usr/lib/python3/dist-packages/smbus2/__init__.py", R_OK) == 0) {
        auto run = run_on_board({"/usr/bin/python3", kClients + "/smbus2_rdwr.py", "1"}, board);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, kSmbus2Answers);
        EXPECT_EQ(run.ops("open", "/dev/i2c-1").size(), 1U);
    }
    REQUIRE_NODE_MODULE(node, "i2c-bus");
    auto run = run_on_board({node, kClients + "/i2c_bus.js", "1"}, board);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kNodeI2cBusAnswers);
    EXPECT_FALSE(run.ops("open", "/dev/i2c-1").empty());
}

// On an SMBus-only adapter with i2c-stub's chip, i2c-tools answer as they do on that driver
// of the distribution's kernel (tools/kernel-check compares the whole run).
const std::string kSmbusStub =
    "[i2c]\nadapter = \"smbus\"\nnack_errno = \"ENODEV\"\n"
    "[[device]]\ntype = \"i2c-stub\"\naddress = 0x48\n";

TEST(I2cTools, OnAnSmbusAdapterTheyFindNoPlainI2c) {
    REQUIRE_PROGRAM(i2cdetect, "i2cdetect");
    auto list = run_on_board({i2cdetect, "-l"}, on(kSmbusStub));
    EXPECT_EQ(list.out, "i2c-0\tsmbus     \tsimboard I2C adapter            \tSMBus adapter\n");
    auto functions = run_on_board({i2cdetect, "-F", "0"}, on(kSmbusStub));
    EXPECT_EQ(functions.out,
              "Functionalities implemented by /dev/i2c-0:\n"
              "I2C                              no\n"
              "SMBus Quick Command              yes\n"
              "SMBus Send Byte                  yes\n"
              "SMBus Receive Byte               yes\n"
              "SMBus Write Byte                 yes\n"
              "SMBus Read Byte                  yes\n"
              "SMBus Write Word                 yes\n"
              "SMBus Read Word                  yes\n"
              "SMBus Process Call               no\n"
              "SMBus Block Write                no\n"
              "SMBus Block Read                 no\n"
              "SMBus Block Process Call         no\n"
              "SMBus PEC                        no\n"
              "I2C Block Write                  yes\n"
              "I2C Block Read                   yes\n");
}

TEST(I2cTools, OnAnSmbusAdapterGetAndSetReachTheStubsRegisters) {
    REQUIRE_PROGRAM(i2cget, "i2cget");
    REQUIRE_PROGRAM(i2cset, "i2cset");
    REQUIRE_PROGRAM(i2ctransfer, "i2ctransfer");
    std::string script = "exec 2>&1; " + i2cset + " -y 0 0x48 0x20 0x1234 w; " + i2cget +
                         " -y 0 0x48 0x20 w; " + i2cget + " -y 0 0x48 0x21 b; " + i2cset +
                         " -y 0 0x48 0x10 0x5a; " + i2cget + " -y 0 0x48 0x10; " + i2cget +
                         " -y 0 0x48; " + i2cget + " -y 0 0x48 0x00 s; " + i2ctransfer +
                         " -y 0 r1@0x48; " + i2cget + " -y 0 0x49; echo $?";
    auto run = run_on_board({"/bin/sh", "-c", script}, on(kSmbusStub));
    EXPECT_EQ(run.out,
              "0x1234\n0x00\n0x5a\n0x00\n"
              "Error: Adapter does not have SMBus block read capability\n"
              "Error: Adapter does not have I2C transfers capability\n"
              "Error: Read failed\n2\n");
}

// Line 79 toggles 20 times, 40 ms apart, from 2 s on: time enough for a client to start and
// arm its edge first.
constexpr int kEdges = 20;
constexpr int64_t kFirstEdgeNs = 2'000'000'000;

RunOptions toggling_line(const std::string& clock = "real") {
    std::string changes;
    for (int i = 0; i < kEdges; ++i) {
        changes += std::string(i > 0 ? ", " : "") +
                   "{ at_us = " + std::to_string(kFirstEdgeNs / 1000 + i * 40000) +
                   ", level = " + std::to_string((i + 1) % 2) + " }";
    }
    RunOptions options = on(
        "[[line]]\nnumber = 79\nmodel = \"waveform\"\ninitial = 0\nchanges = [" + changes + "]\n");
    options.clock = clock;
    options.timeout_s = 60;
    return options;
}

// The board's record of the run: the client armed its edge before the first change, and the
// board marked the value file at every one of them.
void expect_every_edge_marked(const testing_board::RunResult& run) {
    int64_t armed_at = -1;
    for (const auto& write : run.ops("write", "/sys/class/gpio/gpio79/edge")) {
        if (write.value("bytes", "").rfind("both", 0) == 0 && armed_at < 0) {
            armed_at = write["t_ns"].get<int64_t>();
        }
    }
    ASSERT_GE(armed_at, 0) << "the client never armed the edge";
    ASSERT_LT(armed_at, kFirstEdgeNs) << "the client armed its edge only after the waveform began";
    EXPECT_EQ(run.ops("edge").size(), static_cast<size_t>(kEdges));
}

std::string alternating_levels() {
    std::string levels;
    for (int i = 0; i < kEdges; ++i) {
        levels += std::string(i > 0 ? " " : "") + std::to_string((i + 1) % 2);
    }
    return levels;
}

// Line 79 exported, with the waveform above, for programs that do not export it themselves.
RunOptions exported_toggling_line(const std::string& clock) {
    RunOptions options = toggling_line(clock);
    options.scenario.insert(options.scenario.find("model"), "exported = true\n");
    return options;
}

const std::string kEdgeWaiter = EDGE_WAITER_BIN;

// The output lines of programs run side by side, in an order of their own.
std::vector<std::string> sorted_lines(const testing_board::RunResult& run) {
    std::vector<std::string> lines = run.lines();
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The kernel wakes a file's waiters at every edge, so an edge-triggered epoll set, which
// polls the file only when woken, is woken by each.
TEST_P(OnBothClocks, AnEdgeTriggeredEpollWaiterIsWokenByEveryEdge) {
    auto run = run_on_board({kEdgeWaiter, "epollet", std::to_string(kEdges)},
                            exported_toggling_line(GetParam()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "watching\n" + alternating_levels() + " quiet\n");
    expect_every_edge_marked(run);
}

// sysfs_notify raises FS_MODIFY at each edge, so inotify watchers of a value file see each.
// Under the virtual clock inotifywait's own timeout (a select on its inotify descriptor) lets
// board time run on to each edge; it ends when the timeout has passed after the last (status 2).
TEST_P(OnBothClocks, InotifywaitSeesAModifyAtEveryEdge) {
    REQUIRE_PROGRAM(inotifywait, "inotifywait");
    const std::string watch = inotifywait + " -q -m -e modify /sys/class/gpio/gpio79/value";
    const std::string arm = "echo both > /sys/class/gpio/gpio79/edge";
    const std::string command = GetParam() == "real" ? watch + " & " + arm + "; sleep 3; kill $!"
                                                     : arm + "; " + watch + " -t 5; [ $? = 2 ]";
    auto run = run_on_board({"/bin/sh", "-c", command}, exported_toggling_line(GetParam()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.lines(),
              std::vector<std::string>(kEdges, "/sys/class/gpio/gpio79/value MODIFY "));
    EXPECT_EQ(run.ops("edge").size(), static_cast<size_t>(kEdges));
}

// Waiters of every kind side by side on one line each get every edge: under the virtual clock
// none lets board time run past an edge that another has yet to take.
TEST_P(OnBothClocks, WaitersSideBySideEachGetEveryEdge) {
    std::string waiters;
    for (const char* how : {"poll", "poll", "select", "epoll", "epollet"}) {
        waiters += kEdgeWaiter + " " + how + " " + std::to_string(kEdges) + " & ";
    }
    auto run =
        run_on_board({"/bin/sh", "-c", waiters + "wait"}, exported_toggling_line(GetParam()));
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected(5, alternating_levels() + " quiet");
    expected.insert(expected.end(), 5, "watching");
    EXPECT_EQ(sorted_lines(run), expected);
}

// A shell that sleeps beside them moves board time on by its sleeps, but stops at each edge
// until every waiter has read it. Its sleeps move board time whether or not the waiters have
// started, so it begins them once both say they watch (lines it reads from a fifo, a wait that
// moves no board time), however long a loaded machine takes to start them.
TEST_P(OnBothClocks, AWaiterBesideAShellThatSleepsGetsEveryEdge) {
    std::string command = "fifo=\"$(mktemp -d)/waiters\"; mkfifo \"$fifo\"; { " + kEdgeWaiter +
                          " poll " + std::to_string(kEdges) + " & " + kEdgeWaiter + " epollet " +
                          std::to_string(kEdges) +
                          " & wait; } > \"$fifo\" & exec 3< \"$fifo\"; read -r first <&3; "
                          "read -r second <&3; echo \"$first\"; echo \"$second\"; "
                          "for i in $(seq 70); do sleep 0.05; done; cat <&3; wait";
    auto run = run_on_board({"/bin/sh", "-c", command}, exported_toggling_line(GetParam()));
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected(2, alternating_levels() + " quiet");
    expected.insert(expected.end(), 2, "watching");
    EXPECT_EQ(sorted_lines(run), expected);
}

// A waiter that sleeps before it reads what woke it holds board time at its change only until
// the whole command waits: its sleep then runs on past the edges that come meanwhile, and each
// read takes the level three edges on.
TEST(VirtualClock, AWaiterThatSleepsBeforeItReadsHoldsUpNoOne) {
    auto run = run_on_board({kEdgeWaiter, "pollnap", "7"}, exported_toggling_line("virtual"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "watching\n1 0 1 0 1 0 0 quiet\n");
}

// The loop that sysfs GPIO documents are full of: one inotifywait a change, then a read of the
// value. Under the virtual clock board time stands while the next inotifywait starts, so the
// loop sees every edge and reads each level (on real time, as on a kernel, an edge that comes
// while it starts again is missed).
TEST(Inotify, AnInotifywaitLoopUnderTheVirtualClockReadsEveryLevel) {
    REQUIRE_PROGRAM(inotifywait, "inotifywait");
    auto run = run_on_board(
        {"/bin/sh", "-c",
         "echo both > /sys/class/gpio/gpio79/edge; levels=; while " + inotifywait +
             " -q -q -t 5 -e modify /sys/class/gpio/gpio79/value; do "
             "levels=\"$levels $(cat /sys/class/gpio/gpio79/value)\"; done; echo $levels"},
        exported_toggling_line("virtual"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, alternating_levels() + "\n");
}

#define REQUIRE_PERIPHERY(python)                                                               \
    std::string python = "/usr/bin/python3";                                                    \
    if (access("/usr/lib/python3/dist-packages/periphery/__init__.py", R_OK) != 0) {            \
        GTEST_SKIP() << "python3-periphery is not installed (tools/debian-packages brings it)"; \
    }

TEST(Periphery, SysfsGpioPollIsWokenByEveryEdgeOfAWaveformAndDrivesAnOutput) {
    REQUIRE_PERIPHERY(python);
    auto run = run_on_board({python, kClients + "/periphery_gpio.py", std::to_string(kEdges)},
                            toggling_line());
    EXPECT_EQ(run.status, 0) << run.err;
    // The chip's name comes from the line's device link, its label from the chip's class
    // directory; str() shows both.
    EXPECT_EQ(run.out, "chip gpiochip0 simboard True\nwatching in both False\n" +
                           alternating_levels() + " quiet\noutput 1 0\n");
    expect_every_edge_marked(run);
    // It exported both lines itself and unexported them on close.
    EXPECT_EQ(run.writes("/sys/class/gpio/export"), (std::vector<std::string>{"79\n", "82\n"}));
    EXPECT_EQ(run.writes("/sys/class/gpio/unexport"), (std::vector<std::string>{"79\n", "82\n"}));
}

// Under the virtual clock nothing but the client runs: its poll() takes board time on to each
// edge, so that it reads every level at the very board time the line took it.
TEST(Periphery, UnderTheVirtualClockPollWakesAtEachEdgesBoardTime) {
    REQUIRE_PERIPHERY(python);
    auto run = run_on_board({python, kClients + "/periphery_gpio.py", std::to_string(kEdges)},
                            toggling_line("virtual"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "chip gpiochip0 simboard True\nwatching in both False\n" +
                           alternating_levels() + " quiet\noutput 1 0\n");
    expect_every_edge_marked(run);
    std::vector<int64_t> after_edges_ms;
    for (const auto& read : run.ops("read", "/sys/class/gpio/gpio79/value")) {
        if (int64_t t = read["t_ns"].get<int64_t>(); t >= kFirstEdgeNs) {
            after_edges_ms.push_back(t / 1000000);
        }
    }
    std::vector<int64_t> edges_ms;
    edges_ms.reserve(kEdges);
    for (int i = 0; i < kEdges; ++i) {
        edges_ms.push_back(kFirstEdgeNs / 1000000 + i * 40);
    }
    EXPECT_EQ(after_edges_ms, edges_ms);
}

TEST(Periphery, I2cTransferReachesThePcf8591WithARepeatedStart) {
    REQUIRE_PERIPHERY(python);
    auto run = run_on_board({python, kClients + "/periphery_i2c.py"}, on(kPcf8591));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0x80 0xc8 0xc8\n");
    auto reads = run.ops("i2c_read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].value("restart", false), true);
}

// Under the virtual clock its watcher thread waits in the kernel and node's timers in board
// time: board time moves on to each edge once both wait.
TEST_P(OnBothClocks, OnoffWatchCountsEveryEdgeOfAWaveformAndNoOther) {
    REQUIRE_NODE_MODULE(node, "onoff");
    auto run = run_on_board({node, kClients + "/onoff_watch.js", std::to_string(kEdges)},
                            toggling_line(GetParam()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "watching\n" + alternating_levels() + "\n");
    expect_every_edge_marked(run);
}

// rpi-gpio takes the header's layout from the Raspberry Pi's /proc/cpuinfo, which the command
// is shown (a bind mount in the board's namespace), and watches BCM line 17 with its own epoll.
TEST_P(OnBothClocks, RpiGpioCountsEveryChangeOfAWaveform) {
    REQUIRE_NODE_MODULE(node, "rpi-gpio");
    RunOptions options = toggling_line(GetParam());
    options.scenario.replace(options.scenario.find("number = 79"), 11, "number = 17");
    auto run =
        run_on_board({"/bin/sh", "-c",
                      "mount --bind " + kClients + "/pi_cpuinfo /proc/cpuinfo && exec " + node +
                          " " + kClients + "/rpi_gpio_watch.js " + std::to_string(kEdges)},
                     options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "watching\n" + alternating_levels() + "\n");
    EXPECT_EQ(run.ops("edge").size(), static_cast<size_t>(kEdges));
}

// Event loops end under the virtual clock: their waits on files of their own, with nothing
// else of the command running, take their timeouts in board time.
TEST(VirtualClock, NodeSetTimeoutEndsInBoardTime) {
    REQUIRE_PROGRAM(node, "node");
    RunOptions options = on("[clock]\nread_step_ns = 0\n");
    options.timeout_s = 60;
    auto run = run_on_board(
        {node, "-e", "const t = Date.now(); setTimeout(() => console.log(Date.now() - t), 200)"},
        options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "200\n");
    std::vector<int64_t> sleeps = run.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 200'000'000), sleeps.end());
}

TEST(VirtualClock, PythonAsyncioSleepEndsInBoardTime) {
    RunOptions options = on("[clock]\nread_step_ns = 0\n");
    options.timeout_s = 60;
    auto run = run_on_board({"/usr/bin/python3", "-c",
                             "import asyncio, time\n"
                             "async def main():\n"
                             "    start = time.monotonic()\n"
                             "    await asyncio.sleep(0.2)\n"
                             "    print(round((time.monotonic() - start) * 1000))\n"
                             "asyncio.run(main())\n"},
                            options);
    EXPECT_EQ(run.status, 0) << run.err;
    // asyncio rounds its wait up to whole milliseconds from a difference of two clock readings,
    // which floating point may leave a hair above 0.2 s: 200 ms or 201, as on any kernel.
    EXPECT_TRUE(run.out == "200\n" || run.out == "201\n") << run.out;
    std::vector<int64_t> sleeps = run.sleeps();
    EXPECT_TRUE(std::find(sleeps.begin(), sleeps.end(), 200'000'000) != sleeps.end() ||
                std::find(sleeps.begin(), sleeps.end(), 201'000'000) != sleeps.end());
}

}  // namespace
