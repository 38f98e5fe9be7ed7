// SPDX-License-Identifier: MIT
// The basic models: held level, per-read sequence, timed waveform, an I2C register file; the
// builders that read their tables.
#include "model_basic.h"

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "table_reader.h"

namespace simboard {
namespace {

// Parses "level 0" / "level 1" / "press" / "release" into a level.
bool parse_level_command(std::string_view command, int pressed_level, int& level) {
    if (command == "press") {
        level = pressed_level;
        return true;
    }
    if (command == "release") {
        // The released level is the complement of the pressed one: with a pressed level of 0,
        // "press" gives 0 and "release" gives 1.
        level = 1 - pressed_level;
        return true;
    }
    // The whole text has to match, so the last character is known to be the digit 0 or 1.
    if (command == "level 0" || command == "level 1") {
        level = command.back() - '0';
        return true;
    }
    // An unknown command leaves `level` as the caller had it.
    return false;
}

// A person's hand on a line: from its first "level 0" or "level 1" on, the line shows what the
// hand set. Its changes are reported once, however the sweeps fall.
class Hand {
  public:
    explicit Hand(int line) : line_(line) {}
    // A hand that holds the line at `level` from the start.
    Hand(int line, int level) : line_(line), since_(0), level_(level) {}

    // Asks about one moment, so times before the first command still belong to the script;
    // ever_held() ignores time and suits a line whose script has no clock.
    bool holds(int64_t t_ns) const { return since_ >= 0 && t_ns >= since_; }
    bool ever_held() const { return since_ >= 0; }
    int64_t since() const { return since_; }
    int level() const { return level_; }

    // Only the first command fixes since_, the moment the hand takes over; later ones just replace
    // the level. One level is kept, not a history, so level() is the latest one set, while
    // pending_ keeps each change with its time until it is reported.
    void set(int64_t t_ns, int level) {
        if (since_ < 0) {
            since_ = t_ns;
        }
        level_ = level;
        pending_.push_back({t_ns, line_, level});
    }

    // Hands over the changes up to and including to_ns and keeps the later ones for another sweep.
    // There is no lower bound: a change made at the very time a sweep ended is still pending, and
    // the next sweep takes it.
    void report(int64_t to_ns, std::vector<Transition>& out) {
        std::vector<Transition> later;
        for (const Transition& change : pending_) {
            (change.t_ns <= to_ns ? out : later).push_back(change);
        }
        pending_.swap(later);
    }

  private:
    int line_;
    // -1 means no hand has touched the line; any time from 0 on is a takeover.
    int64_t since_ = -1;
    int level_ = 0;
    std::vector<Transition> pending_;
};

constexpr const char* kTakeOver =
    " takes 'level 0' or 'level 1', which hold the line from then on in place of the script";

// A line held at one level until told otherwise.
class HeldLevel final : public LineDevice {
  public:
    // The hand holds the line from time 0 with nothing pending, so the starting level is not
    // reported as a transition.
    HeldLevel(int line, int level, int pressed_level)
        : line_(line), pressed_level_(pressed_level), hand_(line, level) {}
    std::vector<int> lines() const override { return {line_}; }
    int read(int /*line*/, int64_t /*t_ns*/) override { return hand_.level(); }
    int peek(int /*line*/, int64_t /*t_ns*/) override { return hand_.level(); }
    void transitions(int64_t /*from_ns*/, int64_t to_ns, std::vector<Transition>& out) override {
        hand_.report(to_ns, out);
    }
    std::string control(std::string_view command, int64_t t_ns) override {
        int level = 0;
        if (!parse_level_command(command, pressed_level_, level)) {
            return "a held level takes 'level 0', 'level 1', 'press' or 'release'";
        }
        hand_.set(t_ns, level);
        return "";
    }

  private:
    int line_;
    int pressed_level_;
    Hand hand_;
};

// "level 0" or "level 1" for a hand on a scripted line; false for anything else.
bool parse_hand_level(std::string_view command, int& level) {
    // "press" and "release" parse too, but the prefix test turns them away, since a scripted line
    // has no pressed level. `level` may have been written even when this returns false.
    return parse_level_command(command, 0, level) && command.substr(0, 6) == "level ";
}

// One value per read of the value file; -1 makes that read fail with EIO.
class Sequence final : public LineDevice {
  public:
    Sequence(int line, std::vector<int> values, bool repeat)
        : line_(line), values_(std::move(values)), repeat_(repeat) {}
    std::vector<int> lines() const override { return {line_}; }
    int read(int /*line*/, int64_t /*t_ns*/) override {
        // Once a hand has set the line, reads no longer step through the script, whatever time
        // they carry.
        if (hand_.ever_held()) {
            return hand_.level();
        }
        if (values_.empty()) {
            return 0;
        }
        // The index is taken before next_ moves. With values 1, 0, -1 the reads give 1, 0, -EIO;
        // after that "hold" stays on the last entry and keeps failing, while "repeat" starts again
        // at 1.
        size_t index = next_;
        if (next_ + 1 < values_.size()) {
            ++next_;
        } else if (repeat_) {
            next_ = 0;
        }
        return values_[index] < 0 ? -EIO : values_[index];
    }
    int peek(int /*line*/, int64_t /*t_ns*/) override {
        if (hand_.ever_held()) {
            return hand_.level();
        }
        // Looks at the entry the next read will take without moving next_, so a peek does not use
        // up a step.
        return values_.empty() ? 0 : values_[next_];
    }
    // Only the hand's changes have a time to report; the script's steps happen when the program
    // reads.
    void transitions(int64_t /*from_ns*/, int64_t to_ns, std::vector<Transition>& out) override {
        hand_.report(to_ns, out);
    }
    std::string control(std::string_view command, int64_t t_ns) override {
        int level = 0;
        if (!parse_hand_level(command, level)) {
            return std::string("a sequence") + kTakeOver;
        }
        hand_.set(t_ns, level);
        return "";
    }

  private:
    int line_;
    std::vector<int> values_;
    bool repeat_;
    size_t next_ = 0;
    // Initialised from line_, so line_ must stay declared before it.
    Hand hand_{line_};
};

// Level changes at fixed board times, optionally repeating.
class Waveform final : public LineDevice {
  public:
    // at_ns counts from the start of a period. The entries must be in increasing order, which
    // build_waveform checks; the lookups below rely on it.
    struct Change {
        int64_t at_ns;
        int level;
    };
    Waveform(int line, int initial, std::vector<Change> changes, int64_t repeat_ns)
        : line_(line),
          initial_(initial),
          changes_(std::move(changes)),
          repeat_ns_(repeat_ns),
          hand_(line) {}
    std::vector<int> lines() const override { return {line_}; }
    int read(int /*line*/, int64_t t_ns) override { return level_at(t_ns); }
    int peek(int /*line*/, int64_t t_ns) override { return level_at(t_ns); }
    // The upper bound is inclusive, so the script stops 1 ns before the hand takes over: with a
    // hand at 5000 and a sweep to 8000, the script is reported up to 4999 and a script change at
    // 5000 is left out.
    void transitions(int64_t from_ns, int64_t to_ns, std::vector<Transition>& out) override {
        // The script's changes up to the hand's first, then the hand's.
        script_transitions(from_ns, hand_.ever_held() ? std::min(to_ns, hand_.since() - 1) : to_ns,
                           out);
        hand_.report(to_ns, out);
    }
    // A script change at or after the hand's takeover will not show on the line, so it counts as
    // none due.
    int64_t next_change(int64_t after_ns) const override {
        int64_t next = script_next_change(after_ns);
        return hand_.ever_held() && (next < 0 || next >= hand_.since()) ? -1 : next;
    }
    std::string control(std::string_view command, int64_t t_ns) override {
        int level = 0;
        if (!parse_hand_level(command, level)) {
            return std::string("a waveform") + kTakeOver;
        }
        hand_.set(t_ns, level);
        return "";
    }

  private:
    // Takes the changes after from_ns up to and including to_ns, so sweeps that meet end to end
    // report each change once.
    void script_transitions(int64_t from_ns, int64_t to_ns, std::vector<Transition>& out) const {
        if (changes_.empty() || to_ns <= from_ns) {
            return;
        }
        int64_t period = repeat_ns_ > 0 ? repeat_ns_ : 0;
        // Starts at the period holding from_ns rather than at 0, so a late sweep does not walk
        // through all earlier periods: with a 10 ms period and from_ns at 25 ms it starts at
        // period 2, base 20 ms.
        int64_t first_period = period > 0 ? (from_ns < 0 ? 0 : from_ns / period) : 0;
        for (int64_t p = first_period;; ++p) {
            int64_t base = p * period;
            if (base > to_ns) {
                break;
            }
            // Each period after the first starts again at the initial level, as reads see it.
            if (base > 0 && base > from_ns && base <= to_ns) {
                // Pushed before the period's own changes: when one of them is at offset 0, both
                // carry the same time and the later entry agrees with level_at().
                out.push_back({base, line_, initial_});
            }
            for (const Change& change : changes_) {
                int64_t t = base + change.at_ns;
                if (t > from_ns && t <= to_ns) {
                    out.push_back({t, line_, change.level});
                }
            }
            // Without a repeat, base stays 0 for ever, so one pass has to end the loop.
            if (period == 0) {
                break;
            }
        }
    }
    int64_t script_next_change(int64_t after_ns) const {
        int64_t period = repeat_ns_ > 0 ? repeat_ns_ : 0;
        // Rounds down to the start of the period that holds after_ns.
        int64_t base = period > 0 && after_ns > 0 ? after_ns / period * period : 0;
        // Two rounds are enough: if the current period's entries have all passed, the first of the
        // next period is later than after_ns. With a 10 ms period, entries at 2 and 6 ms and
        // after_ns at 17 ms, 12 and 16 have passed and the second round finds 22 ms.
        for (int round = 0; round < 2; ++round, base += period) {
            for (const Change& change : changes_) {
                if (base + change.at_ns > after_ns) {
                    return base + change.at_ns;
                }
            }
            if (period == 0) {
                break;
            }
        }
        return -1;
    }
    int level_at(int64_t t_ns) const {
        if (hand_.holds(t_ns)) {
            return hand_.level();
        }
        // Folds the time into one period; the last entry at or before it wins. With initial 0, a
        // change to 1 at 2 ms, to 0 at 6 ms and a 10 ms repeat, 13 ms folds to 3 ms and reads 1.
        int64_t t = repeat_ns_ > 0 ? t_ns % repeat_ns_ : t_ns;
        int level = initial_;
        for (const Change& change : changes_) {
            if (change.at_ns <= t) {
                level = change.level;
            }
        }
        return level;
    }

    int line_;
    int initial_;
    std::vector<Change> changes_;
    int64_t repeat_ns_;
    Hand hand_;
};

}  // namespace

std::unique_ptr<LineDevice> build_level(TableReader& table, int line) {
    int level = static_cast<int>(table.integer("level", 0, 0, 1));
    int pressed = static_cast<int>(table.integer("pressed_level", 0, 0, 1));
    return std::make_unique<HeldLevel>(line, level, pressed);
}

std::unique_ptr<LineDevice> build_sequence(TableReader& table, int line) {
    std::vector<int> values;
    // -1 is allowed besides the two levels, as the mark of a read that fails.
    for (int64_t value : table.integers("values", -1, 1)) {
        values.push_back(static_cast<int>(value));
    }
    std::string after = table.text("after", "hold");
    if (after != "hold" && after != "repeat") {
        table.fail(nullptr, "'after' must be \"hold\" or \"repeat\"");
    }
    return std::make_unique<Sequence>(line, std::move(values), after == "repeat");
}

std::unique_ptr<LineDevice> build_waveform(TableReader& table, int line) {
    int initial = static_cast<int>(table.integer("initial", 0, 0, 1));
    std::vector<Waveform::Change> changes;
    // Below the smallest allowed time, so that a first change at 0 passes the order check.
    int64_t last = -1;
    for (const toml::table* entry : table.tables("changes")) {
        TableReader change = table.child(*entry);
        // The upper limit keeps the later conversion to nanoseconds within int64_t.
        int64_t at_us = change.required_integer("at_us", 0, INT64_MAX / 1000).value_or(0);
        int level = static_cast<int>(change.integer("level", 0, 0, 1));
        if (!change.finish()) {
            break;
        }
        // Equal times are refused as well, so each moment in the script has one level.
        if (at_us <= last) {
            change.fail(nullptr, "'changes' must be in increasing order of 'at_us'");
            break;
        }
        last = at_us;
        changes.push_back({at_us * 1000, level});
    }
    int64_t repeat_us = table.integer("repeat_us", 0, 0, INT64_MAX / 1000);
    // Every level of every period is recorded for the waveform dump, so a period far
    // shorter than the board's operations would make the board record without end.
    constexpr int64_t kShortestRepeatUs = 1000;
    if (repeat_us > 0 && repeat_us < kShortestRepeatUs) {
        table.fail(nullptr, "'repeat_us' must be 0 or at least 1000");
    } else if (repeat_us > 0 && last >= repeat_us) {
        // Times within a period run from 0 to just under its length, so level_at() would never
        // show a change at or past it: with 5000, the last change may be at 4999 at most. With no
        // changes `last` is -1 and passes.
        table.fail(nullptr, "every change must come before 'repeat_us'");
    }
    return std::make_unique<Waveform>(line, initial, std::move(changes), repeat_us * 1000);
}

namespace {

// A register file with an auto-incrementing pointer: the first byte of a write sets the
// pointer, later bytes are stored; reads go on from the pointer.
class Registers final : public I2cDevice {
  public:
    // `content` must not be empty, because the pointer is taken modulo its size; build_registers
    // gives at least one byte.
    explicit Registers(std::vector<uint8_t> content) : content_(std::move(content)) {}
    int write(const uint8_t* data, size_t size, int64_t /*t_ns*/) override {
        for (size_t i = 0; i < size; ++i) {
            if (i == 0) {
                // A register number past the end wraps: in a file of 16 registers, 18 selects 2. A
                // write of this byte alone only places the pointer for a following read.
                pointer_ = data[0] % content_.size();
            } else {
                content_[pointer_] = data[i];
                // Writing the bytes 16, 7, 9 to a file of 256 stores 7 in register 16 and 9 in 17,
                // and leaves the pointer at 18, where the next read starts.
                pointer_ = (pointer_ + 1) % content_.size();
            }
        }
        return static_cast<int>(size);
    }
    int read(uint8_t* data, size_t size, int64_t /*t_ns*/) override {
        for (size_t i = 0; i < size; ++i) {
            data[i] = content_[pointer_];
            pointer_ = (pointer_ + 1) % content_.size();
        }
        return static_cast<int>(size);
    }
    // Changes one register directly and leaves pointer_ alone, so a program's run of reads goes on
    // where it was.
    std::string control(std::string_view command, int64_t /*t_ns*/) override {
        // "set REG VALUE"
        unsigned reg = 0;
        unsigned value = 0;
        if (command.substr(0, 4) == "set ") {
            std::string_view rest = command.substr(4);
            auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), reg);
            // The bound is tested before *p is looked at, as the number may end the text. Numbers
            // are decimal: in "set 0x10 1" parsing stops at the x, which is no space, and the
            // command is refused.
            if (ec == std::errc() && p < rest.data() + rest.size() && *p == ' ') {
                auto [q, ec2] = std::from_chars(p + 1, rest.data() + rest.size(), value);
                if (ec2 == std::errc() && q == rest.data() + rest.size() && reg < content_.size() &&
                    value < 256) {
                    content_[reg] = static_cast<uint8_t>(value);
                    return "";
                }
            }
        }
        return "a register file takes 'set REGISTER VALUE'";
    }

  private:
    std::vector<uint8_t> content_;
    size_t pointer_ = 0;
};

}  // namespace

std::unique_ptr<I2cDevice> build_registers(TableReader& table) {
    // At most 256 registers, as many as the one pointer byte can select.
    int64_t size = table.integer("size", 256, 1, 256);
    std::vector<uint8_t> content(static_cast<size_t>(size), 0);
    std::vector<int64_t> initial = table.integers("initial", 0, 255);
    if (initial.size() > content.size()) {
        table.fail(nullptr, "'initial' holds more bytes than 'size'");
    }
    // The second bound keeps the copy inside `content` when the list is longer than the file;
    // registers without an initial byte stay 0.
    for (size_t i = 0; i < initial.size() && i < content.size(); ++i) {
        content[i] = static_cast<uint8_t>(initial[i]);
    }
    return std::make_unique<Registers>(std::move(content));
}

}  // namespace simboard
