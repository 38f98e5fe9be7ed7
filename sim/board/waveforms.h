// SPDX-License-Identifier: MIT
// The waveform recorder: every level each line showed, in time order, and the value change
// dump made from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gpio_lines.h"

namespace simboard {

class WaveformRecorder {
  public:
    // Whether every level change is kept for the value change dump (the default); a run
    // without one keeps only each line's present level, so hours of polling cost no memory.
    void keep_history(bool keep) { keep_history_ = keep; }

    // The level a line has before anything happens on the board.
    void start(int number, int level);
    void record(int number, int64_t t_ns, int level);
    // Told of every change of a line's level as it is recorded (the board's edges).
    void set_change_observer(
        std::function<void(int number, int64_t t_ns, int before, int after)> observer) {
        observer_ = std::move(observer);
    }
    // Takes the level changes the models made up to now, on lines they drive.
    void sweep(int64_t now, const GpioLines& gpio);
    // Takes one model's changes in (from, to] alone, on lines it drives.
    void collect(LineDevice& model, int64_t from_ns, int64_t to_ns, const GpioLines& gpio);
    bool has(int number) const { return levels_.count(number) != 0; }
    // Every line's levels from board time `from_ns` on (a line with none gets an empty list).
    void levels_from(int64_t from_ns,
                     std::map<int, std::vector<std::pair<int64_t, int>>>& out) const;
    // The board time up to which the models' changes are taken.
    int64_t swept_until() const { return swept_until_; }

    // Writes the value change dump of every line seen so far, ending at board time end.
    bool write_vcd(const std::string& path, int64_t end, std::string& error);

  private:
    void record_changes(std::vector<Transition>& changes, const GpioLines& gpio);

    std::map<int, std::vector<std::pair<int64_t, int>>> levels_;
    std::map<int, int> starting_levels_;
    int64_t swept_until_ = 0;
    bool keep_history_ = true;
    std::function<void(int number, int64_t t_ns, int before, int after)> observer_;
};

}  // namespace simboard
