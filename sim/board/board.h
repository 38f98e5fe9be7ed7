// SPDX-License-Identifier: MIT
// The board's kernel side: the state of every line and of the I2C adapter, and the
// answers the kernel gives to each file operation, with the event log and waveforms.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "clock/simclock_host.h"
#include "i2c_dev_ioctl.h"
#include "scenario.h"

namespace simboard {

// Paths inside the board's filesystem: "/gpio/..." appears as "/sys/class/gpio/...",
// "/i2c-0" as "/dev/i2c-0".
std::string real_path(std::string_view board_path);

class Board {
  public:
    Board(std::unique_ptr<Scenario> scenario, std::shared_ptr<simclock::BoardClock> clock,
          int log_fd);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // File operations, each returning 0 (or a byte count) or -errno, as the kernel would.
    int getattr(std::string_view path, struct stat* st);
    int readdir(std::string_view path, std::vector<std::string>& names);
    int open(std::string_view path, int flags, uint64_t& handle);
    int create(std::string_view path);
    int read(uint64_t handle, char* buffer, size_t size, int64_t offset);
    int write(uint64_t handle, const char* buffer, size_t size, int64_t offset);
    // `caller` is the process that made the request: pointer arguments point into it.
    int ioctl(uint64_t handle, unsigned int request, uint64_t argument, pid_t caller);
    int truncate(std::string_view path);
    void release(uint64_t handle);
    // The events poll() reports for an open file, as kernfs reports them: POLLPRI|POLLERR
    // once the file changed since the descriptor last read it from the start (an edge armed
    // in `edge` changes a line's value file), and before its first such read. `waiting`:
    // the caller sleeps until told, by the waker, that the file changed.
    int poll(uint64_t handle, bool waiting, unsigned& events);
    // Who tells a sleeping poller of a change (the FUSE server); set before the run.
    void set_poll_waker(std::function<void(uint64_t handle)> waker);
    // Keeps board time's changes of armed lines coming while pollers wait, at the board time
    // each falls due (on real time, and as the virtual clock passes it); never returns.
    [[noreturn]] void serve_timed_edges();

    // One line of the control interface ("line 79 press", "export 79", ...).
    // Returns "ok" or "error: why".
    std::string control(std::string_view command);

    // Whether every level change is kept for the value change dump (the default); a run
    // without one keeps only each line's present level, so hours of polling cost no memory.
    void keep_waveforms(bool keep);

    // Writes the value change dump of every line seen so far.
    bool write_vcd(const std::string& path, std::string& error);

    simclock::BoardClock& clock() { return *clock_; }

    // Lines unexported since the last call, whose names the kernel may still hold.
    std::vector<int> take_unexported();
    bool has_unexported();

    // Hands every log entry, as written, to a watcher (the live view); set before the run.
    void set_observer(std::function<void(const std::string&)> observer);
    // The lines as they stand now, as one JSON object for the live view.
    std::string snapshot_json();

  private:
    struct Line;
    struct OpenFile;
    enum class Node;

    struct Located {
        Node node;
        int line = -1;          // the line of a gpioN entry, or the chip base of gpiochipN
        std::string attribute;  // file name inside gpioN or gpiochipN
    };

    // Board time now, as the models count it.
    int64_t board_time() const { return static_cast<int64_t>(clock_->now_ns()); }
    bool locate(std::string_view path, Located& where);
    Line& line(int number);
    bool on_chip(int number) const;
    const ChipDesc* chip_at(int base) const;
    int fault(const std::string& path, FaultOp op);
    void apply_events(int64_t now);
    void log(const nlohmann::json& entry);
    std::string line_text(int number, const std::string& attribute, int64_t now, int& level);
    int store(OpenFile& file, std::string_view text, int64_t now);
    int store_export(std::string_view text, bool do_export, int& number);
    int i2c_message(I2cMessage& message, bool restart, int64_t now,
                    std::vector<nlohmann::json>& logged);
    int i2c_transfer(std::vector<I2cMessage>& messages, int64_t now,
                     std::vector<nlohmann::json>& logged);
    void record_level(int number, int64_t t_ns, int level);
    void level_changed(int number, int64_t t_ns, int before, int after);
    int64_t next_armed_change();
    void sweep_transitions(int64_t now);
    int line_level(Line& line, int number, int64_t now);

    std::mutex mutex_;
    std::unique_ptr<Scenario> scenario_;
    std::shared_ptr<simclock::BoardClock> clock_;
    int log_fd_;
    std::map<int, std::unique_ptr<Line>> lines_;
    std::map<int, LineDevice*> devices_by_line_;
    std::map<int, std::string> kinds_by_line_;
    std::function<void(const std::string&)> observer_;
    std::function<void(uint64_t handle)> poll_waker_;
    std::condition_variable edges_armed_;  // a poller waits, or what it waits for changed
    std::map<uint64_t, std::unique_ptr<OpenFile>> files_;
    uint64_t next_handle_ = 1;
    size_t next_event_ = 0;
    std::vector<int64_t> fault_seen_;
    bool readonly_ = false;
    std::vector<int> unexported_;

    // Waveforms: every level each line showed, in time order per line.
    std::map<int, std::vector<std::pair<int64_t, int>>> levels_;
    int64_t swept_until_ = -1;
    bool keep_waveforms_ = true;
};

}  // namespace simboard
