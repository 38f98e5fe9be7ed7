// SPDX-License-Identifier: MIT
// The waveform recorder: every level each line showed (as GpioLines tells it), in time order,
// and the value change dump made from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace simboard {

class WaveformRecorder {
  public:
    // Whether every level change is kept for the value change dump (the default); a run
    // without one keeps only each line's present level, so hours of polling cost no memory.
    void keep_history(bool keep) { keep_history_ = keep; }

    // The levels the lines have before anything happens on the board.
    void start(const std::map<int, int>& levels);
    void record(int number, int64_t t_ns, int level);
    bool has(int number) const { return levels_.count(number) != 0; }
    // Every line's levels from board time `from_ns` on (a line with none gets an empty list).
    void levels_from(int64_t from_ns,
                     std::map<int, std::vector<std::pair<int64_t, int>>>& out) const;
    // Writes the value change dump of every line seen so far, ending at board time end.
    bool write_vcd(const std::string& path, int64_t end, std::string& error);

  private:
    std::map<int, std::vector<std::pair<int64_t, int>>> levels_;
    std::map<int, int> starting_levels_;
    bool keep_history_ = true;
};

}  // namespace simboard
