// SPDX-License-Identifier: MIT
// The board's GPIO lines as gpiolib keeps them: chips, the state of each line, the models
// wired to lines, and the one place where a line's level changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "scenario.h"

namespace simboard {

// A line's bias and drive, as a character-device request sets them (gpiolib's flags).
enum class Bias { kAsIs, kDisabled, kPullUp, kPullDown };
enum class Drive { kPushPull, kOpenDrain, kOpenSource };

struct Line {
    bool exported = false;
    uint64_t generation = 0;  // bumped at every export: old descriptors go stale
    bool output = false;
    int out_level = 0;  // physical level driven while an output
    bool active_low = false;
    bool has_edge = true;
    bool busy = false;
    std::string consumer;  // the holder's name of a busy line
    std::string edge = "none";
    uint64_t value_events = 1;  // bumped by each edge `edge` asks for; kernfs starts at 1
    int level = -1;             // the physical level it showed last; -1 before any
    std::string name;           // the chip's name for the line, "" for none

    // Held by a character-device request: its id (0: none), and what it set.
    uint64_t request = 0;
    std::string request_consumer;
    Bias bias = Bias::kAsIs;
    Drive drive = Drive::kPushPull;
    bool detect_rising = false;
    bool detect_falling = false;
    bool realtime_clock = false;  // events stamped with CLOCK_REALTIME
    uint32_t debounce_us = 0;
    // The level an input with nothing wired to it floats to: the last pull a request set
    // (pull-up 1, pull-down 0), which stays when the request lets go, as a pin keeps its pull.
    int pull = 0;
    // Debouncing: the board time of the last change not yet settled (-1: none) and the level
    // it left, and the level last settled (-1: not known yet), all physical.
    int64_t debounce_since = -1;
    int debounce_level = -1;
    int debounced_level = -1;

    // Whether someone holds the line: sysfs (exported), a kernel driver or a request.
    bool used() const { return exported || busy || request != 0; }

    // Whether a change of the physical level from `before` to `after` is an edge that `edge`
    // asks for: of an exported input, and of the logical level (active_low swaps the two).
    bool edge_fires(int before, int after, bool& rising) const;
};

class GpioLines {
  public:
    // The lines the scenario names, on its chips, with its models wired.
    explicit GpioLines(Scenario& scenario);

    // The line of that number, made on first use.
    Line& line(int number);
    // nullptr for a line the board never touched.
    const Line* find(int number) const;
    const std::map<int, Line>& lines() const { return lines_; }

    bool on_chip(int number) const;
    // The chip whose first line is base; nullptr when there is none.
    const ChipDesc* chip_at(int base) const;
    const std::vector<ChipDesc>& chips() const { return chips_; }

    // The model wired to a line; nullptr for none.
    LineDevice* model(int number) const;
    // The scenario's name for that model.
    std::string model_kind(int number) const;
    const std::vector<std::unique_ptr<LineDevice>>& models() const { return models_; }

    // A line showed a physical level at a board time: what a read of its value served, what
    // the program drove, what its model changed by itself. The one place a level changes, as
    // gpiolib traces every value in one place: each goes to the listener, with the level
    // before it (-1 for a line's first).
    void level_seen(int number, int64_t t_ns, int level);
    using LevelListener = std::function<void(int number, int64_t t_ns, int before, int after)>;
    void set_level_listener(LevelListener listener) { listener_ = std::move(listener); }
    // The level each line has before anything happens (a driven output's, or what its model
    // shows at board time 0), for the lines that have one.
    std::map<int, int> starting_levels() const;
    // Told each time the models' changes are taken up to a board time.
    using TakenListener = std::function<void(int64_t t_ns)>;
    void set_taken_listener(TakenListener listener) { taken_listener_ = std::move(listener); }
    // Takes the level changes the models made by themselves up to now, on lines they drive,
    // a piece at a time (take_piece).
    void take_model_changes(int64_t now);
    // Takes them up to the end of the next piece toward now: a quiet spell of a fast waveform
    // goes a slice of board time at a time, so that its changes never pile up in memory, and
    // a stretch in which no model changes anything by itself at once.
    void take_piece(int64_t now);
    // Takes one model's changes in (from, to] alone (an input changed it at `to`).
    void take_changes_of(LineDevice& model, int64_t from_ns, int64_t to_ns);
    // The board time up to which the models' changes are taken.
    int64_t changes_taken_until() const { return changes_taken_until_; }

    // Lines unexported since the last call, whose names the kernel may still hold.
    void note_unexported(int number) { unexported_.push_back(number); }
    std::vector<int> take_unexported();
    bool has_unexported() const { return !unexported_.empty(); }

  private:
    const std::vector<ChipDesc>& chips_;
    const std::vector<std::unique_ptr<LineDevice>>& models_;
    std::map<int, Line> lines_;
    std::map<int, LineDevice*> models_by_line_;
    std::map<int, std::string> kinds_by_line_;
    std::vector<int> unexported_;
    LevelListener listener_;
    TakenListener taken_listener_;
    int64_t changes_taken_until_ = 0;

    void take(std::vector<Transition>& changes);
    void take_up_to(int64_t now);
};

}  // namespace simboard
