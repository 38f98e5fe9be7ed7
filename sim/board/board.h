// SPDX-License-Identifier: MIT
// The board's kernel side: the lock, the clock, the table of open files and the dispatch of
// each file operation to its node's table of operations (node_ops.h), with poll and edge
// delivery (poll_waits.h), faults, the event log and the waveforms beside them.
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

#include "clock/simclock_host.h"
#include "control.h"
#include "event_log.h"
#include "faults.h"
#include "gpio_lines.h"
#include "i2c_adapter.h"
#include "line_requests.h"
#include "node_ops.h"
#include "node_owners.h"
#include "open_file.h"
#include "poll_waits.h"
#include "scenario.h"
#include "snapshot.h"
#include "sysfs_tree.h"
#include "waveforms.h"

namespace simboard {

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
    // A symbolic link's target; -EINVAL for a node that is none.
    int readlink(std::string_view path, std::string& target);
    // chmod and chown (each argument nullptr when not asked), as kernfs takes them: root
    // sets any node's mode and owners, which the board keeps for as long as the node lives;
    // anyone else gets EPERM, but for the mode of a node they own.
    int set_owner(std::string_view path, const mode_t* mode, const uid_t* uid, const gid_t* gid,
                  uid_t caller);
    void release(uint64_t handle);
    // The events poll() reports for an open file, as kernfs reports them: POLLPRI|POLLERR
    // once the file changed since a read of the descriptor last made its text (an edge armed
    // in `edge` changes a line's value file), and before its first such read. `waiting`:
    // the caller sleeps until told, by the poll waker, that the file changed.
    int poll(uint64_t handle, bool waiting, unsigned& events);
    // Who tells a sleeping poller of a change (the FUSE server); set before the run.
    void set_poll_waker(std::function<void(uint64_t handle)> waker);
    // Who raises the change for inotify watchers of a value file when an edge marks it, as
    // sysfs_notify does (the FUSE server); given the file's real path. Set before the run.
    void set_change_notifier(std::function<void(const std::string& path)> notifier);
    // The notifier has raised one change it was given: board time, held meanwhile, goes on.
    void change_raised();
    // Takes the changes that models make by themselves on lines that pollers wait on, at the
    // board time each falls due (on real time, and as the virtual clock passes it), so that
    // the pollers wake then; returns once stop_timed_edges() was called.
    void serve_timed_edges();
    void stop_timed_edges();

    // One line of the control language ("line 79 press", "export 79", ...).
    // Returns "ok" (for time "ok T") or "error: why".
    std::string control(std::string_view command);

    // The GPIO character device's operations (line_requests.h), each with the lock held at the
    // board time now, as a file's are; chip K of the scenario is gpiochipK, lines are its
    // offsets. Each returns 0 or -errno, as gpiolib-cdev.c does, and is logged with `path`,
    // the node the program used. `on_edge` is told of every edge the request detects, with
    // the board's lock held; `open` tells whether the program still holds the request's
    // descriptor.
    std::vector<ChipDesc> chip_list();
    int line_info(int chip, int offset, LineInfo& info);
    int request_lines(const std::string& path, int chip, const std::vector<int>& offsets,
                      const std::vector<LineConfig>& configs, const std::string& consumer,
                      std::function<void(const LineEdge&)> on_edge, std::function<bool()> open,
                      uint64_t& id);
    int configure_lines(uint64_t id, const std::vector<LineConfig>& configs);
    int get_line_values(uint64_t id, uint64_t mask, uint64_t& bits);
    int set_line_values(uint64_t id, uint64_t mask, uint64_t bits);
    void release_lines(uint64_t id);
    // Told, with the lock held, whenever a line is requested, released or reconfigured,
    // through either interface (a sysfs export requests the line, as in the kernel).
    void set_line_change_observer(LineRequests::LineChangeObserver observer);
    // A log entry for an operation of the character device that changes nothing (chip and
    // line info, watches): its fields and the error (0 for none); returns -error.
    int log_chardev(LogFields fields, int error);
    // The board time, and the clock the character device stamps events with: CLOCK_MONOTONIC
    // (or CLOCK_REALTIME) as the programs read it, at board time t_ns.
    int64_t time_now();
    int64_t stamp(int64_t t_ns, bool realtime) const;

    // Whether every level change is kept in memory, for the live view (the default).
    void keep_waveforms(bool keep);
    // The value change dump's changes go into this file as they come (WaveformRecorder).
    void spool_waveforms(int fd);

    // Writes the value change dump of every line seen so far; `stop` ends it early, at the
    // board time then in stopped_at (else -1).
    bool write_vcd(const std::string& path, const std::function<bool()>& stop, int64_t& stopped_at,
                   std::string& error);
    // The dump of the run so far, while it goes on (the live view's), ending now.
    bool write_vcd_so_far(const std::string& path, std::string& error);

    simclock::BoardClock& clock() { return *clock_; }

    // The board paths of the entries of lines unexported since the last call, whose names
    // the kernel may still hold.
    std::vector<std::string> take_unexported_entries();
    bool has_unexported();

    // The event log goes into fd from here on (at first it goes nowhere).
    void start_log(int fd);
    // Writes a last entry (unless null) into the log file; the errno of the first write into
    // it that failed, or 0.
    int close_log(const LogFields& entry);
    // Hands every log entry, as written, to a watcher (the live view); set before the run.
    void set_observer(std::function<void(const std::string&)> observer);
    // The lines and devices as they stand now.
    BoardSnapshot snapshot();
    // Every line's recorded levels from board time `from_ns` on, up to now, which it returns:
    // the live view's waveform follows the recorder without reading it all again.
    int64_t levels_from(int64_t from_ns, std::map<int, std::vector<std::pair<int64_t, int>>>& out);

  private:
    // Board time now, as the models count it.
    int64_t board_time() const { return static_cast<int64_t>(clock_->now_ns()); }
    // The opening steps of every operation on an open file: the time, the events due by
    // then, the file; nullptr for a handle that is not open.
    OpenFile* begin(uint64_t handle, int64_t& now);
    // What a node's operations work with, at board time now.
    NodeScope scope(int64_t now);
    // The path the event log and the faults name a board path by, found or not.
    std::string path_name(std::string_view path);
    void stat_of(const Located& where, struct stat* st) const;
    // Control: the scenario's events due by now, and one command at a board time. Returns
    // the reason it was refused, or an empty string.
    void apply_events(int64_t now);
    std::string execute(const ControlCommand& command, int64_t at, LogFields& entry);
    // The board time of the next change that could wake a poller, or -1.
    int64_t next_armed_change() const;
    // Tells programs that wait under the virtual clock of next_armed_change().
    void publish_next_wake();

    std::mutex mutex_;
    std::unique_ptr<Scenario> scenario_;
    std::shared_ptr<simclock::BoardClock> clock_;
    EventLog log_;
    GpioLines gpio_;
    LineRequests requests_;  // the character device's
    I2cAdapter i2c_;
    FaultTable faults_;
    WaveformRecorder waveforms_;
    std::map<uint64_t, std::unique_ptr<OpenFile>> files_;
    uint64_t next_handle_ = 1;
    size_t next_event_ = 0;
    bool readonly_ = false;
    PollWaits waits_;
    std::function<void(const std::string& path)> change_notifier_;
    int unraised_changes_ = 0;             // given to the change notifier, not yet raised
    NodeOwners owners_;                    // what chmod and chown set
    bool serving_edges_ = true;            // until stop_timed_edges
    std::condition_variable edges_armed_;  // a poller waits, or what it waits for changed
};

}  // namespace simboard
