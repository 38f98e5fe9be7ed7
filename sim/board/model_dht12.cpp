// SPDX-License-Identifier: MIT
// The DHT12 in single-wire mode: it waits for the host's start signal (the line held low
// for 18 ms or more, then let go), answers 80 us low and 80 us high, and sends 40 bits,
// each 50 us low and then 27 us (a 0) or 70 us (a 1) high. Everything is timed by board
// time; the model keeps a list of its own level changes and answers reads from it.
#include "model_dht12.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "table_reader.h"

namespace simboard {
namespace {

constexpr int kDefaultLine = 79;
constexpr int64_t kMicro = 1000;
constexpr int64_t kStartLowNs = 18000 * kMicro;  // the shortest start signal it takes
constexpr int64_t kWaitNs = 20 * kMicro;         // from the host letting go to the answer
constexpr int64_t kResponseLowNs = 80 * kMicro;
constexpr int64_t kResponseHighNs = 80 * kMicro;
constexpr int64_t kBitLowNs = 50 * kMicro;
constexpr int64_t kZeroHighNs = 27 * kMicro;
constexpr int64_t kOneHighNs = 70 * kMicro;
constexpr int kMaxTenths = 2559;  // a byte of whole units and one decimal digit

enum class Mode { kAnswer, kUnplugged, kStuckLow, kStuckHigh };

std::optional<Mode> parse_mode(std::string_view text) {
    if (text == "answer") {
        return Mode::kAnswer;
    }
    if (text == "unplugged") {
        return Mode::kUnplugged;
    }
    if (text == "stuck_low") {
        return Mode::kStuckLow;
    }
    if (text == "stuck_high") {
        return Mode::kStuckHigh;
    }
    return std::nullopt;
}

// A value with one decimal digit as the DHT12 sends it: whole units, then tenths; a
// negative temperature sets bit 7 of the tenths byte.
std::optional<std::array<uint8_t, 2>> encode(double value, bool signed_value) {
    if (!std::isfinite(value) || (!signed_value && value < 0)) {
        return std::nullopt;
    }
    long tenths = std::lround(std::fabs(value) * 10);
    if (tenths > kMaxTenths) {
        return std::nullopt;
    }
    auto sign = static_cast<uint8_t>(value < 0 && tenths > 0 ? 0x80 : 0);
    return std::array<uint8_t, 2>{static_cast<uint8_t>(tenths / 10),
                                  static_cast<uint8_t>(sign | (tenths % 10))};
}

class Dht12 final : public LineDevice {
  public:
    Dht12(int line, Mode mode, std::array<uint8_t, 4> data, std::optional<uint8_t> checksum,
          bool wrong_checksum)
        : line_(line),
          mode_(mode),
          data_(data),
          raw_checksum_(checksum),
          wrong_checksum_(wrong_checksum) {
        changes_.push_back({0, idle_level()});
    }

    std::vector<int> lines() const override { return {line_}; }
    int read(int /*line*/, int64_t t_ns) override { return level_at(t_ns); }
    int peek(int /*line*/, int64_t t_ns) override { return level_at(t_ns); }
    int64_t value_read_cost_ns() const override { return kDht12ValueReadCostNs; }

    void driven(int /*line*/, int64_t t_ns, bool output, int level) override {
        if (output && level == 0) {
            // A host pulling the line low ends any answer; it may be a new start signal.
            if (low_since_ < 0) {
                low_since_ = t_ns;
            }
            start_ready_ = false;
            set_level(t_ns, idle_level());
            return;
        }
        if (low_since_ >= 0) {
            start_ready_ = t_ns - low_since_ >= kStartLowNs;
            released_at_ = t_ns;
            low_since_ = -1;
        }
        // The sensor answers once the host has made the line an input again.
        if (!output && start_ready_) {
            start_ready_ = false;
            if (mode_ == Mode::kAnswer || mode_ == Mode::kStuckHigh) {
                answer(std::max(t_ns, released_at_ + kWaitNs));
            }
        }
    }

    void transitions(int64_t /*from_ns*/, int64_t to_ns, std::vector<Transition>& out) override {
        // Changes made at the very time of a sweep (control input) are not lost to it.
        while (reported_ < changes_.size() && changes_[reported_].t_ns <= to_ns) {
            out.push_back({changes_[reported_].t_ns, line_, changes_[reported_].level});
            ++reported_;
        }
    }

    int64_t answer_ends(int64_t after_ns) const override {
        return changes_.back().t_ns > after_ns ? changes_.back().t_ns : -1;
    }

    int64_t next_change(int64_t after_ns) const override {
        auto next = std::upper_bound(changes_.begin(), changes_.end(), after_ns,
                                     [](int64_t t, const Change& c) { return t < c.t_ns; });
        return next == changes_.end() ? -1 : next->t_ns;
    }

    std::string control(std::string_view command, int64_t t_ns) override {
        if (command == "unplug") {
            mode_ = Mode::kUnplugged;
            set_level(t_ns, idle_level());
            return "";
        }
        if (command == "plug") {
            mode_ = Mode::kAnswer;
            set_level(t_ns, idle_level());
            return "";
        }
        if (command == "checksum good" || command == "checksum wrong") {
            wrong_checksum_ = command == "checksum wrong";
            raw_checksum_.reset();
            return "";
        }
        for (bool temperature : {false, true}) {
            std::string_view verb = temperature ? "temperature " : "humidity ";
            if (command.substr(0, verb.size()) != verb) {
                continue;
            }
            std::string_view number = command.substr(verb.size());
            double value = 0;
            auto [end, error] =
                std::from_chars(number.data(), number.data() + number.size(), value);
            auto bytes = error == std::errc() && end == number.data() + number.size()
                             ? encode(value, temperature)
                             : std::nullopt;
            if (!bytes) {
                return temperature ? "'temperature' takes a number from -255.9 to 255.9"
                                   : "'humidity' takes a number from 0 to 255.9";
            }
            // Takes effect at the next answer; a frame on its way is sent as it began.
            size_t first = temperature ? 2 : 0;
            data_[first] = (*bytes)[0];
            data_[first + 1] = (*bytes)[1];
            raw_checksum_.reset();
            return "";
        }
        return "a DHT12 takes 'humidity X', 'temperature X', 'checksum good|wrong', 'unplug' "
               "or 'plug'";
    }

    std::map<std::string, double> inputs() const override {
        auto decode = [&](size_t first) {
            double value = data_[first] + (data_[first + 1] & 0x7f) / 10.0;
            return (data_[first + 1] & 0x80) != 0 ? -value : value;
        };
        return {{"humidity", decode(0)}, {"temperature", decode(2)}};
    }

  private:
    struct Change {
        int64_t t_ns;
        int level;
    };

    int idle_level() const { return mode_ == Mode::kStuckLow ? 0 : 1; }

    int level_at(int64_t t_ns) const {
        auto after = std::upper_bound(changes_.begin(), changes_.end(), t_ns,
                                      [](int64_t t, const Change& c) { return t < c.t_ns; });
        return after == changes_.begin() ? idle_level() : std::prev(after)->level;
    }

    // From t on the line shows `level`: later changes are dropped.
    void set_level(int64_t t_ns, int level) {
        while (changes_.size() > 1 && changes_.back().t_ns > t_ns) {
            changes_.pop_back();
        }
        reported_ = std::min(reported_, changes_.size());
        if (changes_.back().level != level) {
            changes_.push_back({std::max(t_ns, changes_.back().t_ns), level});
        }
    }

    void push(int64_t t_ns, int level) { changes_.push_back({t_ns, level}); }

    void answer(int64_t t_ns) {
        std::array<uint8_t, 5> frame{data_[0], data_[1], data_[2], data_[3], 0};
        frame[4] = raw_checksum_.value_or(static_cast<uint8_t>(
            frame[0] + frame[1] + frame[2] + frame[3] + (wrong_checksum_ ? 1 : 0)));
        set_level(t_ns, 0);
        int64_t t = t_ns + kResponseLowNs;
        push(t, 1);
        t += kResponseHighNs;
        for (int n = 0; n < 40; ++n) {
            push(t, 0);
            t += kBitLowNs;
            push(t, 1);
            if (mode_ == Mode::kStuckHigh) {
                return;  // hung in the first bit: the line stays high
            }
            bool one = ((frame[n / 8] >> (7 - n % 8)) & 1) != 0;
            t += one ? kOneHighNs : kZeroHighNs;
        }
        push(t, 0);
        push(t + kBitLowNs, 1);
    }

    int line_;
    Mode mode_;
    std::array<uint8_t, 4> data_;
    std::optional<uint8_t> raw_checksum_;
    bool wrong_checksum_;

    int64_t low_since_ = -1;    // when the host began driving the line low, -1 when not
    int64_t released_at_ = 0;   // when the host last stopped driving it low
    bool start_ready_ = false;  // a long enough start signal awaits the line becoming input

    std::vector<Change> changes_;  // the sensor's level changes in time order, the first at 0
    size_t reported_ = 0;          // changes handed to the board's waveform so far
};

}  // namespace

std::unique_ptr<LineDevice> build_dht12(TableReader& table, int line) {
    if (line < 0) {
        line = static_cast<int>(table.integer("line", kDefaultLine, 0, 65535));
    }
    std::optional<Mode> mode = parse_mode(table.text("mode", "answer"));
    if (!mode) {
        table.fail(nullptr,
                   "'mode' must be \"answer\", \"unplugged\", \"stuck_low\" or \"stuck_high\"");
    }
    std::string checksum = table.text("checksum", "good");
    if (checksum != "good" && checksum != "wrong") {
        table.fail(nullptr, "'checksum' must be \"good\" or \"wrong\"");
    }
    std::array<uint8_t, 4> data{};
    std::optional<uint8_t> raw_checksum;
    if (table.has("frame")) {
        if (table.has("humidity") || table.has("temperature") || table.has("checksum")) {
            table.fail(nullptr,
                       "'frame' gives all five bytes: leave out 'humidity', "
                       "'temperature' and 'checksum'");
        }
        std::vector<int64_t> frame = table.integers("frame", 0, 255);
        if (frame.size() != 5) {
            table.fail(nullptr, "'frame' must hold five bytes");
            frame.resize(5);
        }
        std::copy_n(frame.begin(), 4, data.begin());
        raw_checksum = static_cast<uint8_t>(frame[4]);
    } else {
        auto humidity = encode(table.number("humidity", 55.0, 0, 255.9), false);
        auto temperature = encode(table.number("temperature", 23.0, -255.9, 255.9), true);
        if (humidity && temperature) {
            data = {(*humidity)[0], (*humidity)[1], (*temperature)[0], (*temperature)[1]};
        }
    }
    return std::make_unique<Dht12>(line, mode.value_or(Mode::kAnswer), data, raw_checksum,
                                   checksum == "wrong");
}

}  // namespace simboard
