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
    WaveformRecorder() = default;
    ~WaveformRecorder();
    WaveformRecorder(const WaveformRecorder&) = delete;
    WaveformRecorder& operator=(const WaveformRecorder&) = delete;

    // Whether every level change is kept in memory (the default), for levels_from; a run
    // without it keeps only each line's present level, so hours of polling cost no memory.
    void keep_history(bool keep) { keep_history_ = keep; }
    // The value change dump's changes go to this file (read and written by the recorder, and
    // closed with it) as they are made, so that the dump costs no memory however long the
    // run: a file with no name, beside the dump.
    void spool_to(int fd) { spool_fd_ = fd; }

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

    // Writes the value change dump of every line seen so far (from the spool), ending at board
    // time end, the models' changes up to there taken first. `stop` is asked as it goes: once
    // it says so, the dump ends after the changes written so far, and stopped_at tells the
    // board time it reached (else -1).
    bool write_vcd(const std::string& path, int64_t end, const GpioLines& gpio,
                   const std::function<bool()>& stop, int64_t& stopped_at, std::string& error);

  private:
    // One change in the spool.
    struct SpoolRecord {
        int64_t t_ns;
        int32_t line;
        int32_t level;
    };
    // What the spool has of one line: its level at time 0 and the last change handed on,
    // and the change of the latest instant, which a later store at that instant replaces.
    struct SpoolLine {
        int level_at_zero = -1;
        int handed_level = -1;
        bool pending = false;
        int64_t pending_t = 0;
        int pending_level = 0;
    };

    void record_changes(std::vector<Transition>& changes, const GpioLines& gpio);
    void sweep_to(int64_t now, const GpioLines& gpio);
    // Where the next piece of a sweep up to now ends: one slice on, or at once up to the next
    // change a model makes by itself.
    int64_t next_piece_end(int64_t now, const GpioLines& gpio) const;
    void spool(int number, int64_t t_ns, int level);
    // Writes the changes before board time `before` in time order into the spool.
    void flush_spool(int64_t before);

    std::map<int, std::vector<std::pair<int64_t, int>>> levels_;
    std::map<int, int> starting_levels_;
    int64_t swept_until_ = 0;
    bool keep_history_ = true;
    int spool_fd_ = -1;
    int spool_error_ = 0;  // errno of the first write into the spool that failed
    std::map<int, SpoolLine> spool_lines_;
    std::vector<SpoolRecord> ready_;  // handed on, not yet in the spool
    std::function<void(int number, int64_t t_ns, int before, int after)> observer_;
};

}  // namespace simboard
