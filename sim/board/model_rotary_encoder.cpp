// SPDX-License-Identifier: MIT
// A rotary encoder module turned by a hand: two quadrature outputs, clock and data, that
// rest high at a detent, and a push switch that pulls its line low while pressed.
#include "model_rotary_encoder.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "table_reader.h"

namespace simboard {
namespace {

// Plays a knob and its switch from a timeline: levels are worked out from the board time asked
// about, and no current position is stored. The builder loads scripted turns and presses, and
// control() adds more while the board runs. Reads, next_change() and transitions() all derive
// their answers from the same two lists, so their phase arithmetic must agree. Those lists must
// stay in time order, with turns not overlapping, because the searches stop at the first match.
enum class Direction { right, left };

// One turn of the knob: `detents` detents back to back, each in four equal phases.
struct Turn {
    int64_t start_ns;
    Direction direction;
    int64_t detents;
    int64_t detent_ns;

    // First instant after the turn. No edge falls here, since the last phase has already brought
    // both outputs back to high.
    int64_t end_ns() const { return start_ns + detents * detent_ns; }
    // Detent lengths are set in whole microseconds and multiplied by 1000, so the division by 4
    // leaves no remainder.
    int64_t phase_ns() const { return detent_ns / 4; }
};

// The edge that opens each phase of a detent, as (clock, data) after it. A right detent
// takes data low first, a left detent the clock, so that a reader that arms on both high
// and advances on (clock 1, data 0) sees a right step, and on (clock 0, data 1) a left one.
struct Phase {
    int clk;
    int dt;
};
// Each entry differs from the one before in one output, counting from the high rest state, so a
// phase start is exactly one edge. Both rows end at (1, 1), which lets detents and turns follow
// one another directly.
constexpr Phase kRightPhases[4] = {{1, 0}, {0, 0}, {0, 1}, {1, 1}};
constexpr Phase kLeftPhases[4] = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};

class RotaryEncoder final : public LineDevice {
  public:
    RotaryEncoder(int clk, int dt, int sw, int64_t default_detent_ns)
        : clk_(clk), dt_(dt), sw_(sw), default_detent_ns_(default_detent_ns) {}

    // Turns must come in order and not overlap; the builder checks.
    void add_turn(const Turn& turn) { turns_.push_back(turn); }
    void add_switch_change(int64_t t_ns, int level) { insert_switch_change(t_ns, level); }

    std::vector<int> lines() const override { return {clk_, dt_, sw_}; }
    // Reading changes nothing in this model, so read() and peek() give the same answer.
    int read(int line, int64_t t_ns) override { return level_at(line, t_ns); }
    int peek(int line, int64_t t_ns) override { return level_at(line, t_ns); }

    // Finds the earliest edge strictly after the given time, or -1 when neither the switch nor the
    // knob has one left.
    int64_t next_change(int64_t after_ns) const override {
        int64_t next = -1;
        auto take = [&next](int64_t t) { next = next < 0 ? t : std::min(next, t); };
        for (const auto& [t, level] : switch_changes_) {
            if (t > after_ns) {
                take(t);
                break;
            }
        }
        // Every phase of a detent begins with an edge of the clock or the data output.
        for (const Turn& turn : turns_) {
            if (turn.phase_ns() <= 0) {
                continue;
            }
            if (turn.start_ns > after_ns) {
                take(turn.start_ns);
                break;
            }
            // Reached only when the turn has started, so the offsets are not negative. With a
            // start of 0 and 4000 ns detents, time 2500 lies in phase 2 and gives 3000; time 3000
            // would give phase 4, which becomes phase 0 of the next detent, at 4000.
            int64_t detent = (after_ns - turn.start_ns) / turn.detent_ns;
            int64_t into = after_ns - turn.start_ns - detent * turn.detent_ns;
            int64_t phase = into / turn.phase_ns() + 1;
            if (phase > 3) {
                ++detent;
                phase = 0;
            }
            // Past the last detent this turn has no edge left, and the search goes on to the next
            // turn.
            if (detent < turn.detents) {
                take(turn.start_ns + detent * turn.detent_ns + phase * turn.phase_ns());
                break;
            }
        }
        return next;
    }

    // Reports edges in (from, to], so adjoining windows neither repeat nor lose one. Turn edges
    // are appended first and switch edges after them, so the output is in time order within each
    // group but not across the two.
    void transitions(int64_t from_ns, int64_t to_ns, std::vector<Transition>& out) override {
        for (const Turn& turn : turns_) {
            if (turn.end_ns() <= from_ns || turn.start_ns > to_ns) {
                continue;
            }
            const Phase* phases = turn.direction == Direction::right ? kRightPhases : kLeftPhases;
            // Only the detents that overlap (from, to]: a long turn costs no more per sweep.
            const int64_t first = std::max<int64_t>(0, (from_ns - turn.start_ns) / turn.detent_ns);
            const int64_t last =
                std::min<int64_t>(turn.detents - 1, (to_ns - turn.start_ns) / turn.detent_ns);
            for (int64_t detent = first; detent <= last; ++detent) {
                int64_t detent_start = turn.start_ns + detent * turn.detent_ns;
                Phase before{1, 1};
                for (int phase = 0; phase < 4; ++phase) {
                    int64_t t = detent_start + phase * turn.phase_ns();
                    const Phase& after = phases[phase];
                    if (t > from_ns && t <= to_ns) {
                        if (after.clk != before.clk) {
                            out.push_back({t, clk_, after.clk});
                        }
                        if (after.dt != before.dt) {
                            out.push_back({t, dt_, after.dt});
                        }
                    }
                    // Updated for phases outside the window too, so the first edge inside it is
                    // compared with the true level before it.
                    before = after;
                }
            }
        }
        for (const auto& [t, level] : switch_changes_) {
            if (t > from_ns && t <= to_ns) {
                out.push_back({t, sw_, level});
            }
        }
    }

    std::string control(std::string_view command, int64_t t_ns) override {
        if (command == "press" || command == "release") {
            insert_switch_change(t_ns, command == "press" ? 0 : 1);
            return "";
        }
        // Carries the encoder's own detent length, which parse_turn() replaces only when the
        // command has a fourth word.
        Turn turn{t_ns, Direction::right, 0, default_detent_ns_};
        if (!parse_turn(command, turn)) {
            return "a rotary encoder takes 'turn right N', 'turn left N' (optionally followed by "
                   "the microseconds of one detent), 'press' or 'release'";
        }
        start_when_free(turn);
        return "";
    }

  private:
    // "turn right N" or "turn left N", then optionally the microseconds of one detent.
    static bool parse_turn(std::string_view command, Turn& turn) {
        std::vector<std::string_view> words;
        // Splits at single spaces. A doubled space produces an empty word, which then fails as a
        // keyword or number.
        while (!command.empty()) {
            size_t end = command.find(' ');
            words.push_back(command.substr(0, end));
            command = end == std::string_view::npos ? std::string_view() : command.substr(end + 1);
        }
        if ((words.size() != 3 && words.size() != 4) || words[0] != "turn" ||
            (words[1] != "right" && words[1] != "left")) {
            return false;
        }
        turn.direction = words[1] == "right" ? Direction::right : Direction::left;
        auto number = [](std::string_view text, int64_t& value) {
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return ec == std::errc() && end == text.data() + text.size() && value > 0;
        };
        // The number must fill its word and be positive; one too large for 64 bits is refused by
        // from_chars. On failure the turn may be half filled, and the caller drops it.
        if (!number(words[2], turn.detents) || turn.detents > kMaxDetents) {
            return false;
        }
        if (words.size() == 4) {
            int64_t detent_us = 0;
            if (!number(words[3], detent_us) || detent_us < kMinDetentUs ||
                detent_us > kMaxDetentUs) {
                return false;
            }
            turn.detent_ns = detent_us * 1000;
        }
        return true;
    }

    // A hand turns one way at a time: a new turn begins when the one in progress ends, and
    // scripted turns still to come move back as far as it needs.
    void start_when_free(Turn turn) {
        // One pass is enough because turns are in start order: with turns at 0-100 and 100-200, a
        // new one at 50 moves to 100 and then to 200.
        for (const Turn& other : turns_) {
            if (other.start_ns <= turn.start_ns && turn.start_ns < other.end_ns()) {
                turn.start_ns = other.end_ns();
            }
        }
        auto place = std::find_if(turns_.begin(), turns_.end(),
                                  [&](const Turn& t) { return t.start_ns > turn.start_ns; });
        // Inserting can invalidate iterators, so the returned one is used from here on.
        place = turns_.insert(place, turn);
        for (auto next = place + 1; next != turns_.end(); ++next) {
            // A delay passes down the list: if the new turn covers 200-300 and the next starts at
            // 250, that one moves to 300 and may push its successor. A turn with enough room keeps
            // its time.
            next->start_ns = std::max(next->start_ns, (next - 1)->end_ns());
        }
    }

    void insert_switch_change(int64_t t_ns, int level) {
        // A change at an already used time goes after the existing one, and level_at() lets the
        // later entry win.
        auto place = std::upper_bound(
            switch_changes_.begin(), switch_changes_.end(), t_ns,
            [](int64_t t, const std::pair<int64_t, int>& change) { return t < change.first; });
        switch_changes_.insert(place, {t_ns, level});
    }

    int level_at(int line, int64_t t_ns) const {
        if (line == sw_) {
            int level = 1;
            for (const auto& [t, changed_to] : switch_changes_) {
                if (t <= t_ns) {
                    level = changed_to;
                }
            }
            return level;
        }
        Phase now{1, 1};
        for (const Turn& turn : turns_) {
            if (turn.start_ns <= t_ns && t_ns < turn.end_ns()) {
                int64_t into = (t_ns - turn.start_ns) % turn.detent_ns;
                // The cap keeps the index inside the table if a detent did not divide by 4: with
                // 4003 ns, phases last 1000 and offset 4002 would give 4.
                int64_t phase = std::min<int64_t>(into / turn.phase_ns(), 3);
                now = (turn.direction == Direction::right ? kRightPhases : kLeftPhases)[phase];
            }
        }
        // Any line other than the switch and the clock is answered as data, so callers should ask
        // only about those from lines().
        return line == clk_ ? now.clk : now.dt;
    }

    int clk_;
    int dt_;
    int sw_;
    int64_t default_detent_ns_;
    std::vector<Turn> turns_;                              // in order of start, never overlapping
    std::vector<std::pair<int64_t, int>> switch_changes_;  // (board time, level), in time order
};

}  // namespace

std::unique_ptr<LineDevice> build_rotary_encoder(TableReader& table, int /*line*/) {
    constexpr int64_t kMaxLine = 1 << 20;
    // A quarter of the 64-bit range once in nanoseconds, so the start of a press plus its hold
    // time cannot overflow.
    constexpr int64_t kMaxTimeUs = INT64_MAX / 1000 / 4;
    const int clk = static_cast<int>(table.integer("clk", 81, 0, kMaxLine));
    const int dt = static_cast<int>(table.integer("dt", 82, 0, kMaxLine));
    const int sw = static_cast<int>(table.integer("sw", 79, 0, kMaxLine));
    // Levels are looked up by line number, so a shared number would hide one output behind
    // another.
    if (std::set<int>{clk, dt, sw}.size() != 3) {
        table.fail(nullptr, "'clk', 'dt' and 'sw' must be three different lines");
    }
    const int64_t detent_us =
        table.integer("detent_us", kDefaultDetentUs, kMinDetentUs, kMaxDetentUs);
    auto encoder = std::make_unique<RotaryEncoder>(clk, dt, sw, detent_us * 1000);

    int64_t free_from_ns = 0;
    for (const toml::table* entry : table.tables("turns")) {
        TableReader turn_table = table.child(*entry);
        int64_t at_us = turn_table.required_integer("at_us", 0, kMaxTimeUs).value_or(0);
        std::string direction = turn_table.text("direction", "right");
        if (direction != "right" && direction != "left") {
            turn_table.fail(entry->get("direction"), "'direction' must be \"right\" or \"left\"");
        }
        int64_t detents = turn_table.integer("detents", 1, 1, kMaxDetents);
        int64_t turn_detent_us =
            turn_table.integer("detent_us", detent_us, kMinDetentUs, kMaxDetentUs);
        if (!turn_table.finish()) {
            return nullptr;
        }
        Turn turn{at_us * 1000, direction == "right" ? Direction::right : Direction::left, detents,
                  turn_detent_us * 1000};
        // Starting exactly when the previous turn ends is allowed.
        if (turn.start_ns < free_from_ns) {
            turn_table.fail(entry->get("at_us"),
                            "a turn must begin after the one before it has ended");
            return nullptr;
        }
        free_from_ns = turn.end_ns();
        encoder->add_turn(turn);
    }

    // Presses are checked against each other but not against turns, so the knob can be pressed
    // while turning.
    free_from_ns = 0;
    for (const toml::table* entry : table.tables("presses")) {
        TableReader press = table.child(*entry);
        int64_t at_us = press.required_integer("at_us", 0, kMaxTimeUs).value_or(0);
        int64_t hold_us = press.required_integer("hold_us", 1, kMaxTimeUs).value_or(1);
        if (!press.finish()) {
            return nullptr;
        }
        if (at_us * 1000 < free_from_ns) {
            press.fail(entry->get("at_us"), "a press must begin after the one before it ends");
            return nullptr;
        }
        free_from_ns = (at_us + hold_us) * 1000;
        // With presses at 100 for 50 and at 150, the release and the second press share time 150.
        // Adding them in this order leaves the switch low there.
        encoder->add_switch_change(at_us * 1000, 0);
        encoder->add_switch_change(free_from_ns, 1);
    }
    return encoder;
}

}  // namespace simboard
