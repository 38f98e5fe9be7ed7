// SPDX-License-Identifier: MIT
// Every routine's count of cycles, exact, in the ordinary suite. On a machine without the
// GPIO interface each read and write fails at once and says so in a line of its own, so that
// under the virtual clock even the longest routines (3100000 cycles) run through in seconds
// and their lines count the cycles one by one. What a cycle does with the levels it reads is
// the module tests' business, on the board; here: how many cycles there are, and nothing
// before, between or after them but the lines of set-up.
//
// The machine without GPIO is a mount namespace of the test's own in which an empty tmpfs
// covers /sys/class and /dev/null any /dev/gpiochipN: the host's own GPIO, if it has any, is
// neither seen nor touched.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board_host.h"
#include "board_run.h"
#include "child.h"

namespace {

// What a stream must show: pieces of lines, each repeated a number of times, matched line by
// line as the stream comes, so that a run of millions of lines is never kept whole.
class ExpectedLines {
  public:
    void then(std::vector<std::string> lines, int64_t times = 1) {
        if (!lines.empty() && times > 0) {
            pieces_.push_back({std::move(lines), times});
        }
    }

    void take(std::string_view chunk) {
        partial_.append(chunk);
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            line(std::string_view(partial_).substr(start, end - start));
        }
        partial_.erase(0, start);
    }

    [[nodiscard]] const std::string& mismatch() const { return mismatch_; }

    // Why the stream, now ended, is not all that was expected; empty when it is.
    [[nodiscard]] std::string shortfall() const {
        if (!mismatch_.empty()) {
            return mismatch_;
        }
        if (!partial_.empty()) {
            return "the stream ends inside a line: '" + partial_.substr(0, 80) + "'";
        }
        if (piece_ < pieces_.size()) {
            return "the stream ends after " + std::to_string(seen_) + " lines, " + where();
        }
        return "";
    }

  private:
    struct Piece {
        std::vector<std::string> lines;
        int64_t times;
    };

    void line(std::string_view text) {
        if (!mismatch_.empty()) {
            return;
        }
        ++seen_;
        if (piece_ == pieces_.size()) {
            mismatch_ = "line " + std::to_string(seen_) + ": '" + std::string(text.substr(0, 80)) +
                        "' after the last expected line";
            return;
        }
        const Piece& piece = pieces_[piece_];
        if (text != piece.lines[at_]) {
            mismatch_ = "line " + std::to_string(seen_) + ": '" + std::string(text.substr(0, 80)) +
                        "' where " + where() + " expects '" + piece.lines[at_] + "'";
            return;
        }
        if (++at_ == piece.lines.size()) {
            at_ = 0;
            if (++round_ == piece.times) {
                round_ = 0;
                ++piece_;
            }
        }
    }

    // The place reached, as a person counts: round 31000 of 31000 of the cycle's lines.
    [[nodiscard]] std::string where() const {
        const Piece& piece = pieces_[piece_];
        std::string text = "line " + std::to_string(at_ + 1) + " of " +
                           std::to_string(piece.lines.size()) + " in round " +
                           std::to_string(round_ + 1) + " of " + std::to_string(piece.times) +
                           " of ['" + piece.lines[0] + "'";
        return text + (piece.lines.size() > 1 ? ", ...]" : "]");
    }

    std::vector<Piece> pieces_;
    size_t piece_ = 0;
    size_t at_ = 0;
    int64_t round_ = 0;
    int64_t seen_ = 0;
    std::string partial_;
    std::string mismatch_;
};

// Counts the lines of a stream that are exactly `wanted` (none when it is empty), and keeps
// the first few kilobytes of the others, for a failure's message.
class LineCount {
  public:
    explicit LineCount(std::string wanted) : wanted_(std::move(wanted)) {}
    void take(std::string_view chunk) {
        partial_.append(chunk);
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string_view line = std::string_view(partial_).substr(start, end - start);
            if (!wanted_.empty() && line == wanted_) {
                ++count_;
            } else if (others_.size() < kKept) {
                others_.append(line).append("\n");
            }
        }
        partial_.erase(0, start);
    }
    [[nodiscard]] int64_t count() const { return count_; }
    [[nodiscard]] std::string others() const { return others_ + partial_.substr(0, kKept); }

  private:
    static constexpr size_t kKept = 4096;
    std::string wanted_;
    std::string partial_;
    std::string others_;
    int64_t count_ = 0;
};

std::string no_value(int line) {
    return "open /sys/class/gpio/gpio" + std::to_string(line) + "/value fail, line:185";
}

std::string no_direction(int line) {
    return "open /sys/class/gpio/gpio" + std::to_string(line) + "/direction fail";
}

// A routine as the user starts it, and what it must print without GPIO.
struct CountCase {
    const char* device;
    int64_t cycles;                  // the routine's count
    std::vector<int> set_up;         // the lines it sets up, in order
    std::vector<std::string> cycle;  // the standard output of one cycle
    int written_line;                // a line the cycle drives through the shell, or -1
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.device;
}

const std::vector<std::string> kTwoReads = {no_value(79), no_value(79)};
const std::vector<int> kInput = {79};
const std::vector<int> kInputAndIndicator = {79, 82};

// The counts as the routines are specified: the monitors, the encoder's polls and the
// infrared emitter's writes. A failed read takes neither branch of a cycle (and writes no
// indicator); the push button's one read takes its "not pushed" branch.
const CountCase kCases[] = {
    {"pushbotton", 930, kInput, {no_value(79), "button is not pushed."}, -1},
    {"shock", 31000, kInput, kTwoReads, -1},
    {"minireed", 31000, kInput, kTwoReads, -1},
    {"reed", 31000, kInputAndIndicator, kTwoReads, -1},
    {"tiltswitch", 31000, kInput, kTwoReads, -1},
    {"hall", 310000, kInput, kTwoReads, -1},
    {"linearhall", 31000, kInputAndIndicator, kTwoReads, -1},
    {"flame", 31000, kInputAndIndicator, kTwoReads, -1},
    {"touch", 3100000, kInputAndIndicator, kTwoReads, -1},
    {"ballswitch", 310000, kInput, kTwoReads, -1},
    {"sound", 31000, kInputAndIndicator, kTwoReads, -1},
    {"photoresistor", 31000, kInput, kTwoReads, -1},
    {"lightcup", 3100000, kInputAndIndicator, kTwoReads, -1},
    {"tap", 31000, kInput, kTwoReads, -1},
    {"lightblock", 31000, kInput, kTwoReads, -1},
    {"track", 31000, kInput, kTwoReads, -1},
    {"avoid", 31000, kInput, kTwoReads, -1},
    // sw 79, dt 82, clk 81; each poll reads dt, clk and sw, then prints the three levels.
    {"rotary",
     31000,
     {79, 82, 81},
     {no_value(82), no_value(81), no_value(79), "sw is -1, clk is -1, and dt is -1"},
     -1},
    // Each cycle writes 1 through the shell, which says on standard error that it cannot.
    {"iremit", 310000, kInput, {}, 79},
};

class CycleCount : public testing::TestWithParam<CountCase> {};

TEST_P(CycleCount, IsExactOnAMachineWithoutGpio) {
    if (std::string problem = testing_board::mount_namespace_problem(); !problem.empty()) {
        GTEST_SKIP() << problem;
    }
    const CountCase& c = GetParam();
    ExpectedLines expected;
    expected.then({std::string("optarg is ") + c.device + ", kavrel_case: " + c.device + " ",
                   "test the device begins in 3 seconds."});
    for (int line : c.set_up) {
        expected.then({no_direction(line)});
    }
    expected.then(c.cycle, c.cycles);
    const std::string complaint = c.written_line < 0 ? std::string()
                                                     : "sh: 1: cannot create /sys/class/gpio/gpio" +
                                                           std::to_string(c.written_line) +
                                                           "/value: Directory nonexistent";
    LineCount err_lines(complaint);

    // The namespace's own /sys/class, empty and read-only: no /sys/class/gpio at all; and
    // any character device of a GPIO chip the host has made /dev/null there.
    const std::string hide_gpio =
        "mount -t tmpfs -o ro,mode=0755 no-gpio /sys/class || exit 99; "
        "for chip in /dev/gpiochip*; do [ -e \"$chip\" ] || continue; "
        "mount --bind /dev/null \"$chip\" || exit 99; done; exec \"$@\"";
    std::vector<std::string> argv = {"unshare"};
    if (geteuid() != 0) {
        argv.insert(argv.end(), {"--user", "--map-root-user"});
    }
    argv.insert(argv.end(), {"--mount", "--propagation", "private", "--", "sh", "-c", hide_gpio,
                             "sh", SIMCLOCK_BIN, "run", "--",
                             testing_board::native_gpio_demo_path(), "-s", c.device});
    test_support::ChildOptions options;
    options.environment = testing_board::board_environment();
    // The echo commands served in the program itself, as a shell would do them.
    options.environment.emplace_back("SIMCLOCK_SHELL=served");
    options.out_sink = [&](std::string_view chunk) { expected.take(chunk); };
    options.err_sink = [&](std::string_view chunk) { err_lines.take(chunk); };
    options.deadline = std::chrono::seconds(600);
    test_support::Child child(argv, options);
    // A line that differs cannot come right again: the run is ended at once (simclock hands
    // the signal to the program).
    bool ended_early = false;
    while (child.running(100)) {
        if (!ended_early && !expected.mismatch().empty()) {
            kill(child.pid(), SIGTERM);
            ended_early = true;
        }
    }
    const test_support::ChildResult result = child.wait();
    const std::string err = err_lines.others();
    if (result.status == 99) {
        GTEST_SKIP() << "cannot cover /sys/class in a namespace of the test's own: " << err;
    }
    EXPECT_EQ(expected.shortfall(), "") << err;
    if (c.written_line >= 0) {
        // The shell's complaint of every cycle's write is passed on once and its repeats
        // counted: the count is the cycles' all the same.
        EXPECT_EQ(err_lines.count(), 1) << err;
        std::string repeats = std::to_string(c.cycles - 1);
        for (int at = static_cast<int>(repeats.size()) - 3; at > 0; at -= 3) {
            repeats.insert(static_cast<size_t>(at), ",");
        }
        EXPECT_NE(err.find("gpio_demo: " + complaint + " ... and " + repeats + " more like it\n"),
                  std::string::npos)
            << err;
    }
    // The program ends by itself, and says that the test did not pass.
    EXPECT_EQ(result.status, 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Routines, CycleCount, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CountCase>& test_case) {
                             return std::string(test_case.param.device);
                         });

}  // namespace
