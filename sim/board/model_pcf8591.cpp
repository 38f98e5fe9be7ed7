// SPDX-License-Identifier: MIT
// The PCF8591: a control byte selects input mode and channel; a read starts a conversion
// at every acknowledge, so its first byte is the result of the conversion before.
#include "model_pcf8591.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "table_reader.h"

namespace simboard {
namespace {

// Emulates a four-input converter whose answers lag by one conversion. A write sets the mode and
// channel, a read hands out the held result and converts again for the byte after, and each
// conversion samples one or two inputs. The builder fills the inputs from the scenario table, and
// control() can replace one while the board runs. Control byte, channel and held result carry over
// between transactions, so the order of writes and reads decides which input a byte belongs to.
constexpr int kDefaultAddress = 0x48;  // all three address pins low
// A new chip's first byte read is this 128, because no conversion has run yet.
constexpr uint8_t kPowerOnResult = 0x80;
constexpr int kUnconnectedCode = 255;  // an input with nothing behind the module's pull-up

constexpr double kPullUpOhm = 10000;
constexpr double kThermistorOhmAt25 = 10000;
constexpr double kThermistorBeta = 3950;
constexpr double kKelvinAt0 = 273.15;

// What one analogue input shows at each conversion.
struct Input {
    enum class Kind { kCode, kSequence, kThermistor };
    Kind kind = Kind::kCode;
    int code = kUnconnectedCode;
    std::vector<int> sequence;
    size_t next = 0;
    double celsius = 25.0;

    int sample() {
        switch (kind) {
            case Kind::kCode:
                return code;
            case Kind::kSequence: {
                int value = sequence[next];
                // Codes 10, 20, 30 come out as 10, 20, 30, 30 and so on. The list must hold at
                // least one code: with none, size() - 1 would wrap and the index above would be
                // out of range.
                next = std::min(next + 1, sequence.size() - 1);  // the last code is held
                return value;
            }
            case Kind::kThermistor:
                return thermistor_code(celsius);
        }
        return code;
    }
};

class Pcf8591 final : public I2cDevice {
  public:
    Pcf8591(std::array<Input, 4> inputs, size_t short_read)
        : inputs_(std::move(inputs)), short_read_(short_read) {}

    int write(const uint8_t* data, size_t size, int64_t /*t_ns*/) override {
        // Byte 0 is the control byte; later ones, the analogue output's value, are taken
        // (the output itself is not modelled).
        if (size > 0) {
            control_ = data[0];
            // Restarts from the chosen channel wherever auto-increment had got to. No conversion
            // happens here, so the next byte read still belongs to the channel selected before.
            channel_ = control_ & 0x03;
        }
        return static_cast<int>(size);
    }

    int read(uint8_t* data, size_t size, int64_t /*t_ns*/) override {
        // Zero means no limit; otherwise a longer read is cut and the smaller count returned.
        if (short_read_ > 0) {
            size = std::min(size, short_read_);
        }
        for (size_t i = 0; i < size; ++i) {
            data[i] = result_;
            // Converting after the byte is handed out gives the lag. With control byte 0x04 on a
            // new chip, a five-byte read returns 0x80, then AIN0 to AIN3, and leaves a fresh AIN0
            // result for the next read.
            result_ = convert();
        }
        return static_cast<int>(size);
    }

    std::string control(std::string_view command, int64_t /*t_ns*/) override {
        constexpr const char* kUsage =
            "a pcf8591 takes 'ainN thermistor CELSIUS' or 'ainN code CODE' (N 0-3)";
        if (command.size() < 6 || command.substr(0, 3) != "ain" || command[3] < '0' ||
            command[3] > '3' || command[4] != ' ') {
            return kUsage;
        }
        Input& input = inputs_[static_cast<size_t>(command[3] - '0')];
        std::string_view rest = command.substr(5);
        // Matches the keyword with its trailing space and then requires the number to use up the
        // rest, so "code 12x" is refused. The range checks below also turn away a parsed "nan",
        // since it fails both comparisons.
        auto number_of = [&](std::string_view word, auto& value) {
            if (rest.substr(0, word.size()) != word || rest.size() <= word.size()) {
                return false;
            }
            std::string_view text = rest.substr(word.size());
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            return error == std::errc() && end == text.data() + text.size();
        };
        double celsius = 0;
        int code = 0;
        if (number_of("thermistor ", celsius) && celsius >= -100 && celsius <= 200) {
            // Takes effect at the next conversion; the result already held still shows the old
            // input for one byte.
            input.kind = Input::Kind::kThermistor;
            input.celsius = celsius;
            return "";
        }
        if (number_of("code ", code) && code >= 0 && code <= 255) {
            input.kind = Input::Kind::kCode;
            input.code = code;
            return "";
        }
        return kUsage;
    }

    // Keys are spelled as control() expects them, so key, space and value form a valid command.
    // Inputs that play a sequence are left out, having no single value to set.
    std::map<std::string, double> inputs() const override {
        std::map<std::string, double> values;
        for (size_t i = 0; i < inputs_.size(); ++i) {
            std::string name = "ain" + std::to_string(i);
            if (inputs_[i].kind == Input::Kind::kThermistor) {
                values[name + " thermistor"] = inputs_[i].celsius;
            } else if (inputs_[i].kind == Input::Kind::kCode) {
                values[name + " code"] = inputs_[i].code;
            }
        }
        return values;
    }

    int default_address() const override { return kDefaultAddress; }

  private:
    // One conversion of the selected channel in the selected input mode.
    uint8_t convert() {
        // Channels per mode. The modulo folds a channel the mode lacks back into range: channel 3
        // in mode 1 becomes 3 % 3 = 0.
        static constexpr size_t kChannels[] = {4, 3, 3, 2};
        const unsigned mode = (control_ >> 4) & 0x03;
        const size_t channel = channel_ % kChannels[mode];
        uint8_t code = 0;
        switch (mode) {
            case 0:  // four single-ended inputs
                code = single(channel);
                break;
            case 1:  // AIN0, AIN1, AIN2 each against AIN3
                code = differential(channel, 3);
                break;
            case 2:  // AIN0 and AIN1 single-ended, AIN2 against AIN3
                code = channel < 2 ? single(channel) : differential(2, 3);
                break;
            default:  // AIN0 against AIN1, AIN2 against AIN3
                code = channel == 0 ? differential(0, 1) : differential(2, 3);
                break;
        }
        if ((control_ & 0x04) != 0) {
            // Advances after the sample, so the channel written is converted first and the last
            // one wraps to 0.
            channel_ = (channel + 1) % kChannels[mode];
        }
        return code;
    }

    uint8_t single(size_t input) { return static_cast<uint8_t>(inputs_[input].sample()); }

    // Two's complement of the difference, clamped to -128..127.
    uint8_t differential(size_t positive, size_t negative) {
        // Both inputs are sampled, so a sequence on either side moves on one step. Codes 10 and 20
        // give -10, sent as 0xF6; 10 and 200 give -190, clamped to -128 and sent as 0x80.
        int difference = inputs_[positive].sample() - inputs_[negative].sample();
        return static_cast<uint8_t>(std::clamp(difference, -128, 127) & 0xFF);
    }

    std::array<Input, 4> inputs_;
    size_t short_read_;
    uint8_t control_ = 0;
    size_t channel_ = 0;
    uint8_t result_ = kPowerOnResult;
};

}  // namespace

// The resistance follows the Beta equation, in kelvin. At 25 degrees the exponent is 0, so R is
// 10000 and 127.5 rounds to 128; hotter gives lower codes. The accepted range of -100 to 200
// degrees yields 255 down to 2, which fits the byte single() casts to.
int thermistor_code(double celsius) {
    const double kelvin = celsius + kKelvinAt0;
    const double ohm =
        kThermistorOhmAt25 * std::exp(kThermistorBeta * (1 / kelvin - 1 / (25 + kKelvinAt0)));
    return static_cast<int>(std::lround(255 * ohm / (ohm + kPullUpOhm)));
}

std::unique_ptr<I2cDevice> build_pcf8591(TableReader& table) {
    static constexpr const char* kInputKeys[] = {"ain0", "ain1", "ain2", "ain3"};
    std::array<Input, 4> inputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const toml::table* entry = table.table(kInputKeys[i]);
        if (entry == nullptr) {
            continue;
        }
        TableReader source = table.child(*entry);
        int given = (source.has("code") ? 1 : 0) + (source.has("sequence") ? 1 : 0) +
                    (source.has("thermistor_c") ? 1 : 0);
        // An input without a table keeps code 255, but one with a table must name exactly one
        // source.
        if (given != 1) {
            source.fail(nullptr, std::string("'") + kInputKeys[i] +
                                     "' needs one of 'code', 'sequence' or 'thermistor_c'");
            return nullptr;
        }
        Input& input = inputs[i];
        if (source.has("code")) {
            input.code = static_cast<int>(source.integer("code", 0, 0, 255));
        } else if (source.has("sequence")) {
            input.kind = Input::Kind::kSequence;
            for (int64_t code : source.integers("sequence", 0, 255)) {
                input.sequence.push_back(static_cast<int>(code));
            }
            if (input.sequence.empty() && source.ok()) {
                source.fail(nullptr, "'sequence' needs at least one code");
            }
        } else {
            input.kind = Input::Kind::kThermistor;
            input.celsius = source.number("thermistor_c", 25.0, -100, 200);
        }
        if (!source.finish()) {
            return nullptr;
        }
    }
    auto short_read = static_cast<size_t>(table.integer("short_read", 0, 0, 8192));
    if (!table.ok()) {
        return nullptr;
    }
    return std::make_unique<Pcf8591>(std::move(inputs), short_read);
}

}  // namespace simboard
