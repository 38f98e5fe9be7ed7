// SPDX-License-Identifier: MIT
// The waveform recorder: every level each line showed (as GpioLines tells it), in time order,
// and the value change dump made from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

    // The levels the lines have before anything happens on the board.
    void start(const std::map<int, int>& levels);
    void record(int number, int64_t t_ns, int level);
    // The models' changes are taken up to board time t: no change still to come lies before
    // it (stores come at board time now or later, a model's changes after the time taken).
    void taken_until(int64_t t_ns);
    bool has(int number) const { return levels_.count(number) != 0; }
    // Every line's levels from board time `from_ns` on (a line with none gets an empty list).
    void levels_from(int64_t from_ns,
                     std::map<int, std::vector<std::pair<int64_t, int>>>& out) const;
    // Writes the value change dump of every line seen so far (from the spool), ending at board
    // time end, once the models' changes up to there are taken. `stop` is asked as it goes:
    // once it says so, the dump ends after the changes written so far, and stopped_at tells
    // the board time it reached (else -1).
    bool write_vcd(const std::string& path, int64_t end, const std::function<bool()>& stop,
                   int64_t& stopped_at, std::string& error);
    // The dump of the run so far, ending at board time now, while the run goes on: the spool
    // is left as it is, and the changes it does not hold yet are written after its own.
    bool write_vcd_so_far(const std::string& path, int64_t now, std::string& error);

  private:
    bool write_dump(const std::string& path, int64_t end, const std::function<bool()>& stop,
                    int64_t& stopped_at, bool so_far, std::string& error);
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

    void spool(int number, int64_t t_ns, int level);
    // Writes the changes before board time `before` in time order into the spool.
    void flush_spool(int64_t before);

    std::map<int, std::vector<std::pair<int64_t, int>>> levels_;
    std::map<int, int> starting_levels_;
    int64_t taken_until_ = 0;
    bool keep_history_ = true;
    int spool_fd_ = -1;
    int spool_error_ = 0;  // errno of the first write into the spool that failed
    std::map<int, SpoolLine> spool_lines_;
    std::vector<SpoolRecord> ready_;  // handed on, not yet in the spool
};

}  // namespace simboard
