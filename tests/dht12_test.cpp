// SPDX-License-Identifier: MIT
// The DHT12 reader on the board: its counting rules against exact poll sequences (one
// value per read of the value file), and whole reads against the timed DHT12 model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_run.h"
#include "files.h"

using testing_board::call_on_board;
using testing_board::run_on_board;
using testing_board::RunOptions;
using testing_board::RunResult;
using testing_board::vcd_changes;

namespace {

using Frame = std::array<int, 5>;

const Frame k55And23{55, 0, 23, 0, 78};  // bits 2, 3, 5, 6 and 7 of byte 0 are ones

const std::string kFours = "444444444444444444444444444444\n";
const std::string kFives = "5555555555555555555555555\n";
const std::string kEights = "8888888888888888888888\n";

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

std::string sevens(int bits) {
    std::string text;
    for (int i = 0; i < bits; ++i) {
        text += "777777777777777777777\n";
    }
    return text;
}

std::string hang_on(int from, int to) {
    std::string text;
    for (int count = from; count <= to; ++count) {
        text += "hang on here DHT12_read:143, time_cnt : " + std::to_string(count) + "\n";
    }
    return text;
}

std::string done(int humidity, int temperature) {
    return kEights + "H: " + std::to_string(humidity) + ", T: " + std::to_string(temperature) +
           "\n";
}

std::string bytes_line(int temperature, int humidity) {
    return "modcall: bytes temperature=" + std::to_string(temperature) +
           " humidity=" + std::to_string(humidity) + "\n";
}

std::string result_line(int result) {
    return "modcall: DHT12_read = " + std::to_string(result) + "\n";
}

// The values one read of the value file after another gives the reader. Every wait ends at
// a poll of the other level, which the next wait does not count: so a wait that counts n
// polls at a level takes n + 1 values.
class Polls {
  public:
    Polls& zeros(int n) { return add(n, 0); }
    Polls& ones(int n) { return add(n, 1); }
    Polls& fails() { return add(1, -1); }
    // A wait for the line to leave low counting `low`, then one to leave high counting `high`:
    // the shape of the response and of every bit alike.
    Polls& pair(int low, int high) { return zeros(low).ones(1 + high).zeros(1); }
    Polls& response(int low = 3, int high = 3) { return pair(low, high); }
    // Bits `first` to `last` - 1 of the frame, 3 low polls each and `zero_high` or
    // `one_high` high polls.
    Polls& bits(const Frame& frame, int first = 0, int last = 40, int zero_high = 2,
                int one_high = 8) {
        for (int n = first; n < last; ++n) {
            bool one = ((frame[n / 8] >> (7 - n % 8)) & 1) != 0;
            pair(3, one ? one_high : zero_high);
        }
        return *this;
    }
    // The frame with bit `n` sent as `low` and `high` counted polls.
    Polls& bits_with(const Frame& frame, int n, int low, int high) {
        return bits(frame, 0, n).pair(low, high).bits(frame, n + 1);
    }
    std::vector<int> values;

  private:
    Polls& add(int n, int level) {
        values.insert(values.end(), static_cast<size_t>(n), level);
        return *this;
    }
};

std::string sequence_scenario(int line, const std::vector<int>& values) {
    std::string text =
        "[[line]]\nnumber = " + std::to_string(line) + "\nmodel = \"sequence\"\nvalues = [";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return text + "]\n";
}

// Reads of a value file: one a poll.
size_t polls_made(const RunResult& run, int line) {
    return run.ops("read", "/sys/class/gpio/gpio" + std::to_string(line) + "/value").size();
}

// What a read prints: its progress lines on standard output and, where it gives no
// measurement, the reader's line on standard error that says why.
struct Told {
    Told(std::string out_) : out(std::move(out_)) {}  // NOLINT(google-explicit-constructor)
    Told(const char* out_) : out(out_) {}             // NOLINT(google-explicit-constructor)
    Told(std::string out_, std::string err_) : out(std::move(out_)), err(std::move(err_)) {}
    std::string out;
    std::string err;
};

Told operator+(const std::string& before, const Told& told) {
    return {before + told.out, told.err};
}

// The reader's own lines of standard error.
std::string reader_lines(const std::string& err) {
    std::string lines;
    std::istringstream text(err);
    for (std::string line; std::getline(text, line);) {
        if (line.find(": DHT12 read: ") != std::string::npos) {
            lines += line + "\n";
        }
    }
    return lines;
}

void expect_told(const RunResult& run, const Told& told) {
    EXPECT_EQ(run.out, told.out);
    EXPECT_EQ(reader_lines(run.err), told.err);
}

struct CountingCase {
    CountingCase(const char* name_, std::vector<int> polls_, int result_, Told out_,
                 int temperature_ = 0xAA, int humidity_ = 0x55,
                 std::optional<size_t> reads_ = std::nullopt)
        : name(name_),
          polls(std::move(polls_)),
          result(result_),
          out(std::move(out_)),
          temperature(temperature_),
          humidity(humidity_),
          reads(reads_) {}
    const char* name;
    std::vector<int> polls;
    int result;
    Told out;
    int temperature;  // the caller's bytes after the read; they start as 0xAA 0x55
    int humidity;
    std::optional<size_t> reads;  // polls the reader makes, when not all of `polls`
};

void PrintTo(const CountingCase& c, std::ostream* out) {
    *out << c.name;
}

class CountingRulesTest : public ::testing::TestWithParam<CountingCase> {};

TEST_P(CountingRulesTest, ResultOutputBytesAndPolls) {
    const CountingCase& c = GetParam();
    RunOptions options;
    options.scenario = sequence_scenario(79, c.polls);
    RunResult run = call_on_board({"DHT12_init", "79", ",", "DHT12_read"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_told(run, c.out);
    EXPECT_NE(run.err.find(bytes_line(c.temperature, c.humidity) + result_line(c.result)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(polls_made(run, 79), c.reads.value_or(c.polls.size()));
}

const std::string kRead55And23 = kFours + sevens(40) + done(55, 23);

// read_value's own line for a failed read, then the reader's.
const Told kPollFailed{"read failed!, return 0\n",
                       "gpio_demo: line 79: DHT12 read: poll failed, no frame\n"};
const Told kAllZero{"", "gpio_demo: line 79: DHT12 read: all-zero frame, no measurement\n"};
const std::string kReader = "gpio_demo: line 79: DHT12 read: ";
const std::string kNoAnswer = kReader + "no sensor answered: check the wiring, power and pull-up\n";

std::string broke_off(int bit) {
    return kReader + "the frame broke off in bit " + std::to_string(bit) +
           " of 40: the line stayed low\n";
}

std::string stayed_high(int bit) {
    return kReader + "the line stayed high in bit " + std::to_string(bit) +
           " of 40: the sensor stopped answering, or something else drives the line\n";
}

std::string slow_reads(int micros) {
    return kReader + "reads take " + std::to_string(micros) +
           " us on this board; the protocol needs under 5 us\n";
}

INSTANTIATE_TEST_SUITE_P(
    Polls, CountingRulesTest,
    ::testing::Values(
        CountingCase{"Decodes", Polls().response().bits(k55And23).values, 0, kRead55And23, 23, 55},
        CountingCase{"HighAtTheFirstPollPassesTheFirstWait",
                     Polls().response(0, 3).bits(k55And23).values, 0, kRead55And23, 23, 55},
        CountingCase{"SixteenLowPollsInTheFirstWaitPass",
                     Polls().response(16, 3).bits(k55And23).values, 0, kRead55And23, 23, 55},
        CountingCase{"SeventeenLowPollsInTheFirstWaitTimeOut", Polls().zeros(17).values, -1,
                     Told{"time out 1\n", kNoAnswer}},
        CountingCase{"SixteenHighPollsInTheSecondWaitPass",
                     Polls().response(3, 16).bits(k55And23).values, 0, kRead55And23, 23, 55},
        CountingCase{"SeventeenHighPollsInTheSecondWaitTimeOut",
                     Polls().zeros(3).ones(1 + 17).values, -1, Told{"time out 2\n", kNoAnswer}},
        CountingCase{"TenLowPollsInABitPass",
                     Polls().response().bits_with(k55And23, 0, 10, 2).values, 0, kRead55And23, 23,
                     55},
        CountingCase{"ElevenLowPollsInABitTimeOut",
                     Polls().response().bits(k55And23, 0, 1).zeros(11).values, -1,
                     Told{kFours + sevens(1) + kFives, broke_off(2)}},
        CountingCase{"SixHighPollsAreAZeroAndSevenAOne",
                     Polls().response().bits(k55And23, 0, 40, 6, 7).values, 0, kRead55And23, 23,
                     55},
        CountingCase{"NoHighPollIsAZeroAndFourteenAOne",
                     Polls().response().bits(k55And23, 0, 40, 0, 14).values, 0, kRead55And23, 23,
                     55},
        CountingCase{"FifteenHighPollsHangOnOnce",
                     Polls().response().bits_with(k55And23, 2, 3, 15).values, 0,
                     kFours + sevens(2) + hang_on(15, 15) + sevens(38) + done(55, 23), 23, 55},
        CountingCase{"SixteenHighPollsHangOnTwice",
                     Polls().response().bits_with(k55And23, 2, 3, 16).values, 0,
                     kFours + sevens(2) + hang_on(15, 16) + sevens(38) + done(55, 23), 23, 55},
        CountingCase{"AHundredHighPollsAreStillAOne",
                     Polls().response().bits_with(k55And23, 2, 3, 100).values, 0,
                     kFours + sevens(2) + hang_on(15, 100) + sevens(38) + done(55, 23), 23, 55},
        CountingCase{"AHundredAndOneHighPollsTimeOut",
                     Polls().response().bits(k55And23, 0, 2).zeros(3).ones(1 + 101).values, -1,
                     Told{kFours + sevens(2) + hang_on(15, 100) + "time out 3\n", stayed_high(3)}},
        CountingCase{"ChecksumIsTakenModulo256",
                     Polls().response().bits({200, 100, 0, 0, 44}).values, 0,
                     kFours + sevens(40) + done(200, 0), 0, 200},
        CountingCase{"ChecksumMismatchLeavesTheCallersBytes",
                     Polls().response().bits({55, 0, 23, 0, 77}).values, -2,
                     Told{kFours + sevens(40),
                          kReader + "checksum mismatch: got 0x4d, the first four bytes sum to "
                                    "0x4e (frame 37 00 17 00 4d)\n"}},
        CountingCase{"BytesOf128AndMoreAreUnsigned",
                     Polls().response().bits({255, 0, 129, 0, 128}).values, 0,
                     kFours + sevens(40) + done(255, 129), 129, 255},
        CountingCase{"HumidityIsByteZeroAndTemperatureByteTwo",
                     Polls().response().bits({12, 34, 56, 78, 180}).values, 0,
                     kFours + sevens(40) + done(12, 56), 56, 12},
        // A failed poll ends the read in whichever wait it comes; the sequence holds its
        // last value, so every poll after it would fail too.
        CountingCase{"FailedPollInTheFirstWait", Polls().fails().values, -1, kPollFailed},
        CountingCase{"FailedPollInTheSecondWait", Polls().zeros(3).ones(3).fails().values, -1,
                     kPollFailed},
        CountingCase{"FailedPollInALowPhase", Polls().response().zeros(2).fails().values, -1,
                     kFours + kPollFailed},
        CountingCase{"FailedPollInAHighPhase",
                     Polls().response().bits(k55And23, 0, 5).zeros(3).ones(4).fails().values, -1,
                     kFours + sevens(5) + kPollFailed},
        CountingCase{"FailedPollInTheLastBit",
                     Polls().response().bits(k55And23, 0, 39).zeros(3).ones(9).fails().values, -1,
                     kFours + sevens(39) + kPollFailed},
        // Its checksum matches, but no DHT12 measures 0 % humidity.
        CountingCase{"AllZeroFrameIsNoReading", Polls().response().bits({0, 0, 0, 0, 0}).values, -2,
                     kFours + sevens(40) + kAllZero},
        CountingCase{"ZeroHumidityWithOtherBytesIsAReading",
                     Polls().response().bits({0, 0, 0, 1, 1}).values, 0,
                     kFours + sevens(40) + done(0, 0), 0, 0}),
    case_name<CountingCase>);

TEST(Dht12Reader, BeforeAnyInitReadsLineZero) {
    RunOptions options;
    options.scenario = sequence_scenario(0, Polls().response().bits(k55And23).values);
    RunResult run = call_on_board({"DHT12_read"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kRead55And23);
    EXPECT_EQ(run.writes("/sys/class/gpio/export"), std::vector<std::string>{"0\n"});
    EXPECT_EQ(polls_made(run, 0), Polls().response().bits(k55And23).values.size());
}

// The start signal: out, low for 20 ms (one sleep), high for 40 us (a busy-wait), in; then
// only polls, and the line is left an exported input.
TEST(Dht12Reader, StartSignalThenPollsOnly) {
    RunOptions options;
    options.scenario = sequence_scenario(79, Polls().response().bits(k55And23).values);
    RunResult run = call_on_board({"DHT12_init", "79", ",", "DHT12_read"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> steps;
    std::map<std::string, int64_t> at;
    for (const auto& entry : run.log) {
        std::string op = entry.value("op", "");
        std::string step;
        if (op == "write") {
            std::string path = entry.value("path", "");
            step = path.substr(path.rfind('/') + 1) + " " + entry.value("bytes", "");
        } else if (op == "sleep") {
            step = "sleep " + std::to_string(entry.value("ns", int64_t{0}));
        } else if (op == "read") {
            step = "poll";
        } else {
            continue;
        }
        at.try_emplace(step, entry.value("t_ns", int64_t{0}));
        if (steps.empty() || steps.back() != step || step != "poll") {
            steps.push_back(step);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"export 79\n", "direction out", "edge none",
                                               "value 0\n", "sleep 20000000", "value 1\n",
                                               "direction in", "edge none", "poll"}));
    EXPECT_GE(at["direction in"] - at["value 1\n"], 40000);
}

// Whole reads against the timed model; every poll costs board time as on a board.
struct ModelCase {
    ModelCase(const char* name_, std::string device_, int result_, Told out_,
              int temperature_ = 0xAA, int humidity_ = 0x55)
        : name(name_),
          device(std::move(device_)),
          result(result_),
          out(std::move(out_)),
          temperature(temperature_),
          humidity(humidity_) {}
    const char* name;
    std::string device;  // keys of the [[device]] table besides type, or a [clock] table
    int result;
    Told out;
    int temperature;
    int humidity;
};

void PrintTo(const ModelCase& c, std::ostream* out) {
    *out << c.name;
}

std::string dht12_scenario(const std::string& device_keys, const std::string& extra = "") {
    return extra + "[[device]]\ntype = \"dht12\"\n" + device_keys;
}

class TimedModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(TimedModelTest, ReadsWhatTheSensorSends) {
    const ModelCase& c = GetParam();
    RunOptions options;
    options.scenario = dht12_scenario(c.device);
    RunResult run = call_on_board({"DHT12_init", "79", ",", "DHT12_read"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_told(run, c.out);
    EXPECT_NE(run.err.find(bytes_line(c.temperature, c.humidity) + result_line(c.result)),
              std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Model, TimedModelTest,
    ::testing::Values(
        ModelCase{"FiftyFivePerCentAt23Degrees", "humidity = 55.0\ntemperature = 23.0\n", 0,
                  kRead55And23, 23, 55},
        // The reader keeps the whole units; the sign sits in byte 3, which it does not use.
        ModelCase{"NegativeTemperatureAndTenths", "humidity = 200.5\ntemperature = -12.3\n", 0,
                  kFours + sevens(40) + done(200, 12), 12, 200},
        ModelCase{"RawFrameOfOnes", "frame = [255, 255, 255, 255, 252]\n", 0,
                  kFours + sevens(40) + done(255, 255), 255, 255},
        ModelCase{
            "WrongChecksum", "checksum = \"wrong\"\n", -2,
            Told{kFours + sevens(40), kReader + "checksum mismatch: got 0x4f, the first four "
                                                "bytes sum to 0x4e (frame 37 00 17 00 4f)\n"}},
        // A line with only its pull-up passes the first wait and stays high in the second.
        ModelCase{"Unplugged", "mode = \"unplugged\"\n", -1, Told{"time out 2\n", kNoAnswer}},
        ModelCase{"StuckLow", "mode = \"stuck_low\"\n", -1, Told{"time out 1\n", kNoAnswer}},
        ModelCase{"StuckHighInTheFirstBit", "mode = \"stuck_high\"\n", -1,
                  Told{kFours + hang_on(15, 100) + "time out 3\n", stayed_high(1)}},
        // Read costs at both ends of the range the board's documentation gives.
        ModelCase{"FreeReads", "[clock]\nvalue_read_cost_ns = 0\n", 0, kRead55And23, 23, 55},
        ModelCase{"CostlyReads", "[clock]\nvalue_read_cost_ns = 3500\n", 0, kRead55And23, 23, 55},
        // Reads as slow as on many boards: no 1 bit is seen, and the all-zero frame that
        // results is no reading.
        ModelCase{"ReadsOf5Us", "[clock]\nvalue_read_cost_ns = 5000\n", -2,
                  Told{kFours + sevens(40), kAllZero.err + slow_reads(5)}},
        ModelCase{"ReadsOf12Us", "[clock]\nvalue_read_cost_ns = 12000\n", -2,
                  Told{kFours + sevens(40), kAllZero.err + slow_reads(12)}},
        ModelCase{"ReadsOf20Us", "[clock]\nvalue_read_cost_ns = 20000\n", -2,
                  Told{kFours + sevens(40), kAllZero.err + slow_reads(20)}},
        ModelCase{"AllZeroFrame", "frame = [0, 0, 0, 0, 0]\n", -2, kFours + sevens(40) + kAllZero},
        ModelCase{"EveryReadOfTheValueFileFails",
                  "[[fault]]\npath = \"/sys/class/gpio/gpio79/value\"\nop = \"read\"\n", -1,
                  kPollFailed}),
    case_name<ModelCase>);

// Value reads of one run's poll loop, by board time.
std::vector<int64_t> poll_times(const RunResult& run) {
    std::vector<int64_t> times;
    for (const auto& entry : run.ops("read", "/sys/class/gpio/gpio79/value")) {
        times.push_back(entry.value("t_ns", int64_t{0}));
    }
    return times;
}

// How often each gap between one poll and the next occurs, after a read of one frame.
std::map<int64_t, size_t> poll_gaps(const std::string& clock) {
    RunOptions options;
    options.scenario = dht12_scenario("", clock);
    RunResult run = call_on_board({"DHT12_init", "79", ",", "DHT12_read"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<int64_t> times = poll_times(run);
    EXPECT_GT(times.size(), 100U);
    std::map<int64_t, size_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
        ++gaps[times[i] - times[i - 1]];
    }
    return gaps;
}

TEST(Dht12Model, PollsFallEightMicrosecondsApartByDefault) {
    // 2 us for the read, 6 us for the 5 us busy-wait; a wait's last poll is followed at
    // once by the next wait's first, but for the reader's one clock reading (1 us) between
    // the response and the first bit.
    std::map<int64_t, size_t> gaps = poll_gaps("");
    EXPECT_EQ(gaps.size(), 3U);
    EXPECT_GT(gaps[8000], 0U);
    EXPECT_GT(gaps[2000], 0U);
    EXPECT_EQ(gaps[3000], 1U);
}

// With 12 us reads the polls fall 18 us apart, too far apart to count 7 polls in the 70 us
// high phase of a 1 (TimedModelTest shows the all-zero frame that results).
TEST(Dht12Model, SlowReadsSpreadThePolls) {
    std::map<int64_t, size_t> gaps = poll_gaps("[clock]\nvalue_read_cost_ns = 12000\n");
    EXPECT_EQ(gaps.size(), 3U);
    EXPECT_GT(gaps[18000], 0U);
    EXPECT_GT(gaps[12000], 0U);
    EXPECT_EQ(gaps[13000], 1U);
}

TEST(Dht12Model, WaveformShowsAWellFormedExchange) {
    RunOptions options;
    options.scenario = dht12_scenario("humidity = 55.0\ntemperature = 23.0\n");
    options.want_vcd = true;
    // The delay lets board time run past the end of the frame.
    RunResult run =
        call_on_board({"DHT12_init", "79", ",", "DHT12_read", ",", "delay", "1"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    auto changes = vcd_changes(run.vcd, "gpio79");
    // The line idles high, pulled up, before the host's first write drives it low.
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front(), (std::pair<int64_t, int>{0, 1})) << run.vcd;
    changes.erase(changes.begin());
    // Host low, host high, response low and high, 40 bits of two phases, the last low, idle.
    ASSERT_EQ(changes.size(), 2 + 2 + 80 + 2U) << run.vcd;
    auto length_us = [&](size_t i) { return (changes[i + 1].first - changes[i].first) / 1000; };
    EXPECT_EQ(changes[0].second, 0);
    EXPECT_GE(length_us(0), 18000) << "start signal";
    EXPECT_EQ(changes[1].second, 1);
    EXPECT_EQ(changes[2].second, 0);
    EXPECT_NEAR(length_us(2), 80, 5) << "response low";
    EXPECT_NEAR(length_us(3), 80, 5) << "response high";
    Frame frame{};
    for (int n = 0; n < 40; ++n) {
        size_t low = 4 + 2 * static_cast<size_t>(n);
        EXPECT_EQ(changes[low].second, 0);
        EXPECT_NEAR(length_us(low), 50, 5) << "bit " << n << " low";
        int64_t high = length_us(low + 1);
        EXPECT_TRUE((high >= 26 && high <= 28) || (high >= 65 && high <= 75))
            << "bit " << n << " high for " << high << " us";
        frame[n / 8] |= (high > 48 ? 1 : 0) << (7 - n % 8);
    }
    EXPECT_EQ(frame, k55And23);
    EXPECT_NEAR(length_us(84), 50, 5) << "end of frame";
    EXPECT_EQ(changes[85].second, 1);
}

// The model's side of the start signal, driven by plain shell commands: the line held low
// (an "out" direction drives it low), let go to input, then read at once, 30 us and 130 us
// later. A start signal of 18 ms is answered 20 us after the host lets go: 80 us low, then
// 80 us high.
struct StartSignalCase {
    const char* name;
    const char* low_seconds;
    std::string levels;
};

void PrintTo(const StartSignalCase& c, std::ostream* out) {
    *out << c.name;
}

class StartSignalTest : public ::testing::TestWithParam<StartSignalCase> {};

TEST_P(StartSignalTest, IsAnsweredWhenLongEnough) {
    const StartSignalCase& c = GetParam();
    RunOptions options;
    options.scenario = dht12_scenario("");
    RunResult run = run_on_board(
        {"sh", "-c",
         std::string("g=/sys/class/gpio; echo 79 > $g/export; echo out > $g/gpio79/direction;"
                     "sleep ") +
             c.low_seconds +
             "; echo in > $g/gpio79/direction; cat $g/gpio79/value; sleep 0.00003;"
             "cat $g/gpio79/value; sleep 0.0001; cat $g/gpio79/value"},
        options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.levels);
}

INSTANTIATE_TEST_SUITE_P(Dht12Model, StartSignalTest,
                         ::testing::Values(StartSignalCase{"Of17Ms", "0.017", "1\n1\n1\n"},
                                           StartSignalCase{"Of18Ms", "0.018", "1\n0\n1\n"}),
                         case_name<StartSignalCase>);

// Input mid-run, as scenario events: the same path as the control socket.
TEST(Dht12Model, TakesInputBetweenReads) {
    RunOptions options;
    options.scenario = dht12_scenario(
        "",
        "[[event]]\nat_us = 1000000\naction = \"control\"\nline = 79\ncommand = \"humidity 60\"\n"
        "[[event]]\nat_us = 1500000\naction = \"control\"\nline = 79\n"
        "command = \"temperature 21.5\"\n"
        "[[event]]\nat_us = 3000000\naction = \"control\"\nline = 79\ncommand = \"unplug\"\n"
        "[[event]]\nat_us = 5000000\naction = \"control\"\nline = 79\ncommand = \"plug\"\n");
    RunResult run = call_on_board(
        {"DHT12_init", "79", ",", "DHT12_read", ",", "delay", "2000", ",", "DHT12_read", ",",
         "delay", "2000", ",", "DHT12_read", ",", "delay", "2000", ",", "DHT12_read"},
        options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> results;
    for (const std::string& line : run.lines()) {
        if (line.rfind("H: ", 0) == 0 || line.rfind("time out", 0) == 0) {
            results.push_back(line);
        }
    }
    EXPECT_EQ(results, (std::vector<std::string>{"H: 55, T: 23", "H: 60, T: 21", "time out 2",
                                                 "H: 60, T: 21"}));
    for (const auto& entry : run.ops("event")) {
        EXPECT_FALSE(entry.contains("error")) << entry.dump();
    }
}

struct BadScenarioCase {
    const char* name;
    std::string device;
    std::string message;
};

void PrintTo(const BadScenarioCase& c, std::ostream* out) {
    *out << c.name;
}

class BadScenarioTest : public ::testing::TestWithParam<BadScenarioCase> {};

TEST_P(BadScenarioTest, IsRefusedWithTheReason) {
    const BadScenarioCase& c = GetParam();
    std::string path = testing_board::scratch_dir() + "/bad-" + c.name + ".toml";
    std::ofstream(path) << dht12_scenario(c.device);
    testing_board::RunResult check = testing_board::check_on_board(path);
    std::string out = check.out + check.err;
    EXPECT_NE(check.status, 0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Dht12Model, BadScenarioTest,
    ::testing::Values(
        BadScenarioCase{"UnknownMode", "mode = \"asleep\"\n", "'mode' must be"},
        BadScenarioCase{"ShortFrame", "frame = [1, 2, 3]\n", "'frame' must hold five bytes"},
        BadScenarioCase{"FrameAndValues", "frame = [1, 2, 3, 4, 10]\nhumidity = 50.0\n",
                        "leave out 'humidity'"},
        BadScenarioCase{"HumidityOutOfRange", "humidity = 300.0\n", "'humidity' must be between"},
        BadScenarioCase{"UnknownChecksum", "checksum = \"maybe\"\n", "'checksum' must be"}),
    case_name<BadScenarioCase>);

// The example program on the example scenarios.
struct ExampleCase {
    const char* name;
    const char* scenario;  // in examples/scenarios
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const ExampleCase& c, std::ostream* out) {
    *out << c.name;
}

class ExampleProgramTest : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleProgramTest, PrintsAndExits) {
    const ExampleCase& c = GetParam();
    RunOptions options;
    options.scenario =
        test_support::read_file(std::string(EXAMPLES_DIR) + "/scenarios/" + c.scenario);
    ASSERT_FALSE(options.scenario.empty()) << c.scenario;
    RunResult run = run_on_board({DHT12_READ_BIN, "79"}, options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

const std::string kNoReading = "dht12_read: no reading from line 79\n";

INSTANTIATE_TEST_SUITE_P(
    Example, ExampleProgramTest,
    ::testing::Values(
        ExampleCase{"Answering", "dht12.toml", 0,
                    kRead55And23 + "humidity: 55 %, temperature: 23 C\n", ""},
        ExampleCase{"Unplugged", "dht12-unplugged.toml", 1, "time out 2\n", kNoAnswer + kNoReading},
        ExampleCase{"StuckHigh", "dht12-stuck-high.toml", 1,
                    kFours + hang_on(15, 100) + "time out 3\n", stayed_high(1) + kNoReading},
        ExampleCase{"SlowPolls", "dht12-slow-polls.toml", 1, kFours + sevens(40),
                    kAllZero.err + slow_reads(12) + kNoReading},
        // The line access names the kernel's reason at the first failed poll.
        ExampleCase{"Unreadable", "dht12-unreadable.toml", 1, kPollFailed.out,
                    "gpio_demo: line 79: cannot read /sys/class/gpio/gpio79/value: EIO "
                    "(Input/output error)\n" +
                        kPollFailed.err + kNoReading}),
    case_name<ExampleCase>);

// Kernels that number the header's chip from 512 put the module's pin above 255.
TEST(Dht12Example, ReadsALineAbove255OnAChipAt512) {
    RunOptions options;
    options.scenario =
        "[clock]\nmode = \"virtual\"\n[[chip]]\nbase = 512\nngpio = 128\n"
        "[[device]]\ntype = \"dht12\"\nline = 591\nhumidity = 41.0\ntemperature = 19.0\n";
    RunResult run = run_on_board({DHT12_READ_BIN, "591"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kFours + sevens(40) + done(41, 19) + "humidity: 41 %, temperature: 19 C\n");
    EXPECT_FALSE(run.ops("read", "/sys/class/gpio/gpio591/value").empty());
}

// dht12_read with these words on the board.
RunResult run_reader(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> argv{DHT12_READ_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_on_board(argv, options);
}

// The example program through the GPIO character device: the same reading, the line held by
// one request of the chip that --chip names (by name or path) or gpiochip0, and no sysfs.
struct ChardevCase {
    const char* name;
    std::string scenario;  // after the clock and the DHT12 on line 81
    std::vector<std::string> args;
    std::string err;
    std::string node;  // the chip the request went to
};

void PrintTo(const ChardevCase& c, std::ostream* out) {
    *out << c.name;
}

class Dht12ExampleChardev : public ::testing::TestWithParam<ChardevCase> {};

TEST_P(Dht12ExampleChardev, ReadsTheSensorThroughTheChipsRequest) {
    const ChardevCase& c = GetParam();
    RunOptions options;
    options.scenario = "[clock]\nmode = \"virtual\"\n" + c.scenario +
                       "[[device]]\ntype = \"dht12\"\nline = 81\nhumidity = 41.0\n"
                       "temperature = 19.0\n";
    RunResult run = run_reader(c.args, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kFours + sevens(40) + done(41, 19) + "humidity: 41 %, temperature: 19 C\n");
    EXPECT_EQ(run.err, c.err);
    auto requests = run.ops("request", c.node);
    ASSERT_EQ(requests.size(), 1U) << "one request for the reader's line";
    EXPECT_EQ(requests[0]["line"], 81);
    EXPECT_EQ(requests[0]["consumer"], "gpio_demo");
    EXPECT_EQ(requests[0]["config"], "output 0");
    EXPECT_GT(run.ops("read", c.node).size(), 40U * 2U);
    for (const char* op : {"open", "write", "read"}) {
        for (const auto& entry : run.ops(op)) {
            EXPECT_EQ(entry.value("path", "").rfind("/sys/class/gpio", 0), std::string::npos)
                << "sysfs was used: " << entry.dump();
        }
    }
}

const std::string kNoSysfs = "[sysfs]\ngpio = false\n";
const std::string kTwoChips =
    "[[chip]]\nbase = 0\nngpio = 32\n[[chip]]\nbase = 64\nngpio = 32\nlabel = \"header\"\n"
    "[[line]]\nnumber = 81\nname = \"DHT\"\n";
const std::string kToldChardev =
    "dht12_read: there is no /sys/class/gpio: the lines are reached through the GPIO character "
    "device (--interface chardev)\n";

INSTANTIATE_TEST_SUITE_P(
    Example, Dht12ExampleChardev,
    ::testing::Values(
        // A kernel without sysfs GPIO: the reader says once how it reaches the line.
        ChardevCase{"WithoutSysfsGpio", kNoSysfs, {"81"}, kToldChardev, "/dev/gpiochip0"},
        ChardevCase{"AskedFor", "", {"--interface", "chardev", "81"}, "", "/dev/gpiochip0"},
        ChardevCase{"ASecondChipAndALineName",
                    kTwoChips,
                    {"--interface=chardev", "--chip", "gpiochip1", "DHT"},
                    "",
                    "/dev/gpiochip1"},
        ChardevCase{"ASecondChipByPathWithoutSysfsGpio",
                    kNoSysfs + kTwoChips,
                    {"17", "--chip", "/dev/gpiochip1"},
                    kToldChardev,
                    "/dev/gpiochip1"}),
    case_name<ChardevCase>);

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    int status = 2;
};

void PrintTo(const UsageCase& c, std::ostream* out) {
    *out << c.name;
}

class Dht12ExampleUsage : public ::testing::TestWithParam<UsageCase> {};

// A bad line or option is refused before any line is requested or exported, on a board that
// has sysfs GPIO and a character device.
TEST_P(Dht12ExampleUsage, IsRefusedBeforeAnyLineIsTouched) {
    const UsageCase& c = GetParam();
    RunResult run = run_reader(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.ops("request").empty());
    EXPECT_TRUE(run.ops("open", "/sys/class/gpio/export").empty());
}

const std::string kUsage =
    "usage: dht12_read [--interface sysfs|chardev] [--chip NAME|PATH] LINE\n";

std::string invalid(const std::string& text) {
    return "dht12_read: invalid line number '" + text +
           "': expected a number from 0, or with the character device a line name\n";
}

// getopt's own complaint, after the program's path, and the usage.
std::string refused_option(const std::string& complaint) {
    return std::string(DHT12_READ_BIN) + ": " + complaint + "\n" + kUsage;
}

const std::string kChipWithSysfs =
    "dht12_read: --chip goes with the character device (--interface chardev)\n";

INSTANTIATE_TEST_SUITE_P(
    Example, Dht12ExampleUsage,
    ::testing::Values(
        UsageCase{"NoLine", {}, kUsage}, UsageCase{"TwoLines", {"79", "82"}, kUsage},
        UsageCase{"Empty", {""}, invalid("")},
        UsageCase{"Negative", {"-1"}, refused_option("invalid option -- '1'")},
        UsageCase{"TrailingGarbage", {"79x"}, invalid("79x")},
        UsageCase{"Hexadecimal", {"0x4f"}, invalid("0x4f")},
        UsageCase{"PastTheLargestInt", {"2147483648"}, invalid("2147483648")},
        UsageCase{"ALineList", {"79,82"}, invalid("79,82")},
        UsageCase{"UnknownOption", {"-x", "79"}, refused_option("invalid option -- 'x'")},
        UsageCase{"InterfaceWithoutItsWord",
                  {"79", "--interface"},
                  refused_option("option '--interface' requires an argument")},
        UsageCase{"UnknownInterface",
                  {"--interface", "gpiod", "79"},
                  "dht12_read: --interface takes sysfs or chardev, not 'gpiod'\n"},
        UsageCase{"EmptyChipName",
                  {"--chip", "", "79"},
                  "dht12_read: --chip takes a chip's name, such as gpiochip0, or its path\n"},
        UsageCase{
            "ChipWithSysfs", {"--interface", "sysfs", "--chip", "gpiochip0", "79"}, kChipWithSysfs},
        // Where /sys/class/gpio exists, sysfs is the way unless --interface says otherwise.
        UsageCase{"ChipWhereSysfsIs", {"--chip=gpiochip0", "79"}, kChipWithSysfs},
        UsageCase{"ALineNameWithSysfs",
                  {"DHT"},
                  "dht12_read: line names need the character device (--interface chardev), not "
                  "'DHT'\n"},
        // After --, a word that looks like an option is the line (here a name, not a number).
        UsageCase{"ADashedWordAfterTheOptions",
                  {"--", "-1"},
                  "dht12_read: line names need the character device (--interface chardev), not "
                  "'-1'\n"},
        UsageCase{"ANameTheChipLacks",
                  {"--interface", "chardev", "DHT"},
                  "dht12_read: the chip has no line named 'DHT'\n"},
        UsageCase{"ANameOnAChipThatIsNot",
                  {"--interface", "chardev", "--chip", "gpiochip7", "DHT"},
                  "dht12_read: cannot look up the line name 'DHT': cannot open /dev/gpiochip7: "
                  "ENOENT (No such file or directory)\n",
                  1}),
    case_name<UsageCase>);

// Help and version, asked for anywhere among the words, are all that is done.
struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    bool version;  // the version line, else the help text
};

void PrintTo(const HelpCase& c, std::ostream* out) {
    *out << c.name;
}

class Dht12ExampleHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Dht12ExampleHelp, PrintsOnStandardOutputAndExits0) {
    const HelpCase& c = GetParam();
    RunResult run = run_reader(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (c.version) {
        EXPECT_EQ(run.out, "dht12_read 0.1.0\n");
    } else {
        EXPECT_EQ(run.out.rfind(kUsage, 0), 0U) << run.out;
        for (const char* option : {"--interface sysfs|chardev, ", "--chip NAME|PATH, ",
                                   "-h, --help, this text; --version, the program's version\n"}) {
            EXPECT_NE(run.out.find(option), std::string::npos) << option;
        }
    }
    EXPECT_TRUE(run.ops("open").empty());
}

INSTANTIATE_TEST_SUITE_P(Example, Dht12ExampleHelp,
                         ::testing::Values(HelpCase{"Short", {"-h"}, false},
                                           HelpCase{"Long", {"--help"}, false},
                                           HelpCase{"AfterALine", {"79", "--help"}, false},
                                           HelpCase{"BesideABadOption", {"-x", "-h"}, false},
                                           HelpCase{"Version", {"--version"}, true},
                                           HelpCase{"VersionBesideALine", {"--vers", "79"}, true}),
                         case_name<HelpCase>);

// sigrok's decoder of this sensor family judges the dump of the README's DHT12 run: the
// host's start signal (the line idles high before the host's first low, at board time 0),
// the response, the frame, and its end (the last low and the release, after the reader has
// its bits and exits).
TEST(Dht12Example, SigroksDecoderFindsTheWholeExchangeInTheDump) {
    if (access("/usr/bin/sigrok-cli", X_OK) != 0) {
        GTEST_SKIP() << "sigrok-cli is not installed (tools/debian-packages brings it)";
    }
    RunOptions options;
    options.scenario = test_support::read_file(std::string(EXAMPLES_DIR) + "/scenarios/dht12.toml");
    options.want_vcd = true;
    RunResult run = run_on_board({DHT12_READ_BIN, "79"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string dump = testing_board::scratch_dir() + "/dht12.vcd";
    std::ofstream(dump) << run.vcd;
    // The DHT12 sends whole units and tenths, as the DHT11 does.
    RunResult decoded = testing_board::run_program(
        {"/usr/bin/sigrok-cli", "-I", "vcd", "-i", dump, "-P", "am230x:sda=gpio79:device=dht11"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::vector<std::string> annotations;
    size_t bits = 0;
    for (const std::string& line : decoded.lines()) {
        if (line.rfind("am230x-1: Bit: ", 0) == 0) {
            ++bits;
        } else {
            annotations.push_back(line);
        }
    }
    EXPECT_EQ(bits, 40U);
    EXPECT_EQ(annotations,
              (std::vector<std::string>{
                  "am230x-1: Start", "am230x-1: Response", "am230x-1: Byte: 0x37",
                  "am230x-1: Byte: 0x00", "am230x-1: Humidity: 55.0 %", "am230x-1: Byte: 0x17",
                  "am230x-1: Byte: 0x00", "am230x-1: Temperature: 23.0 \u00b0C",
                  "am230x-1: Byte: 0x4e", "am230x-1: Checksum: OK", "am230x-1: End"}))
        << decoded.err;
}

}  // namespace
