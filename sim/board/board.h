// SPDX-License-Identifier: MIT
// The board's kernel side: the lock, the clock, the table of open files and the dispatch of
// each file operation to the rooms that answer it (sysfs attributes, the I2C adapter), with
// faults, the event log and the waveforms beside them.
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
#include "scenario.h"
#include "sysfs_tree.h"
#include "waveforms.h"

namespace simboard {

// The board as it stands at one instant, for the live view.
struct BoardSnapshot {
    struct LineState {
        int number = 0;
        bool exported = false;
        bool output = false;
        int level = 0;
        std::string edge;
        bool active_low = false;
        std::string requested_by;  // the consumer of a character-device request holding it
        std::string model;         // the model's name; empty when nothing is wired to the line
        std::map<std::string, double> inputs;  // what a person may set, by control words
    };
    struct DeviceState {
        int address = 0;
        std::string model;
        std::map<std::string, double> inputs;
    };
    int64_t t_ns = 0;
    std::vector<LineState> lines;
    std::vector<DeviceState> i2c;
};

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
    // Takes the changes that models make by themselves on lines that pollers wait on, at the
    // board time each falls due (on real time, and as the virtual clock passes it), so that
    // the pollers wake then; never returns.
    [[noreturn]] void serve_timed_edges();

    // One line of the control language ("line 79 press", "export 79", ...).
    // Returns "ok" (for time "ok T") or "error: why".
    std::string control(std::string_view command);

    // The GPIO character device's operations, in gpiolib's terms (line_requests.h); chip K
    // of the scenario is gpiochipK, lines are its offsets. Each returns 0 or -errno, as
    // gpiolib-cdev.c does, and is logged with `path`, the node the program used.
    std::vector<ChipDesc> chip_list();
    int line_info(int chip, int offset, LineInfo& info);
    // Holds the lines for a request: EBUSY when one is used (exported, a driver's, another
    // request's), else each gets its configuration. `on_edge` is told of every edge the
    // request detects, as the board takes it (with the board's lock held).
    // `open` tells whether the program still holds the request's descriptor: one it closed
    // frees its lines before anyone else may take them, as the kernel's release does.
    int request_lines(const std::string& path, int chip, const std::vector<int>& offsets,
                      const std::vector<LineConfig>& configs, const std::string& consumer,
                      std::function<void(const LineEdge&)> on_edge, std::function<bool()> open,
                      uint64_t& id);
    int configure_lines(uint64_t id, const std::vector<LineConfig>& configs);
    // Logical levels of the request's lines picked by mask (bit i: its i-th line).
    int get_line_values(uint64_t id, uint64_t mask, uint64_t& bits);
    // EPERM when a picked line is no output.
    int set_line_values(uint64_t id, uint64_t mask, uint64_t bits);
    // The request's descriptor closed: the lines are free again, outputs left driving the
    // level they had, as gpiolib leaves them, their flags cleared.
    void release_lines(uint64_t id);
    // Told, with the lock held, whenever a line is requested, released or reconfigured,
    // through either interface (a sysfs export requests the line, as in the kernel).
    using LineChangeObserver = std::function<void(int chip, int offset, LineChange change,
                                                  int64_t t_ns, const LineInfo& info)>;
    void set_line_change_observer(LineChangeObserver observer);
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
    struct OpenFile {
        Located where;
        std::string path;  // the real path, for the log and for faults
        int flags = 0;
        uint64_t generation = 0;
        std::string snapshot;  // the text the descriptor's last show made, as seq_file keeps it
        bool has_snapshot = false;
        int64_t read_end = 0;  // the offset where the descriptor's last read ended
        I2cClient i2c;
        uint64_t seen_events = 0;   // the file's events at the descriptor's last show
        bool poll_waiting = false;  // a poller sleeps on it until told of a change
    };

    // Board time now, as the models count it.
    int64_t board_time() const { return static_cast<int64_t>(clock_->now_ns()); }
    // The opening steps of every operation on an open file: the time, the events due by
    // then, the file; nullptr for a handle that is not open.
    OpenFile* begin(uint64_t handle, int64_t& now);
    // Whether the file's line was unexported since it was opened: the kernel removed its node.
    bool stale(const OpenFile& file) const;
    int show(OpenFile& file, int64_t now, LogEntry& entry);
    // The path the event log and the faults name a board path by, found or not.
    std::string path_name(std::string_view path);
    void stat_of(const Located& where, struct stat* st) const;
    // The key of a node's changed mode and owners: a line's nodes die at its unexport.
    std::string owner_key(const Located& where) const;
    int store(OpenFile& file, std::string_view text, int64_t now);
    // Control: the scenario's events due by now, and one command at a board time. Returns
    // the reason it was refused, or an empty string.
    void apply_events(int64_t now);
    std::string execute(const ControlCommand& command, int64_t at, LogFields& entry);
    // Poll: an edge that a line's `edge` asks for marks its value files and wakes their
    // pollers; the board time of the next change that could do so, or -1.
    void level_changed(int number, int64_t t_ns, int before, int after);
    int64_t next_armed_change() const;
    // Whether a descriptor waits in poll for a change of its line.
    bool has_poll_waiter() const;
    // Tells programs that wait under the virtual clock of next_armed_change().
    void publish_next_wake();

    std::mutex mutex_;
    std::unique_ptr<Scenario> scenario_;
    std::shared_ptr<simclock::BoardClock> clock_;
    EventLog log_;
    GpioLines gpio_;
    I2cAdapter i2c_;
    FaultTable faults_;
    WaveformRecorder waveforms_;
    std::map<uint64_t, std::unique_ptr<OpenFile>> files_;
    uint64_t next_handle_ = 1;
    size_t next_event_ = 0;
    bool readonly_ = false;
    std::function<void(uint64_t handle)> poll_waker_;
    struct Owner {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    std::map<std::string, Owner> owners_;  // what chmod and chown set, by owner_key
    std::condition_variable edges_armed_;  // a poller waits, or what it waits for changed

    // Character-device requests, by id.
    struct Request {
        std::string path;
        int chip = 0;
        std::vector<int> numbers;  // the lines, in the request's order
        std::function<void(const LineEdge&)> on_edge;
        std::function<bool()> open;
    };
    std::map<uint64_t, Request> requests_;
    uint64_t next_request_ = 1;
    LineChangeObserver line_changes_;
    static LineInfo info_of(const Line* line);
    // The opening steps of a request's operation, as begin() is a file's: nullptr for none.
    Request* begin_request(uint64_t id, int64_t& now);
    // Sets one requested line as config asks, as gpiolib's cdev does it at a request.
    void apply_config(int number, const LineConfig& config, int64_t now);
    // Tells a request of an edge of one of its lines; a line-info watcher of a change.
    // With a debounce period, a change counts once the line has held its level for the period,
    // stamped then, as gpiolib's software debounce reports it.
    void request_edge(int number, Line& line, int64_t t_ns, int before, int after);
    void report_edge(int number, const Line& line, int64_t t_ns, int before, int after);
    void settle_debounce(int number, Line& line, int64_t now);
    void settle_debounced(int64_t now);
    void line_changed(int number, LineChange change, int64_t t_ns);
    // Releases the requests whose descriptors were closed, before a line's holder is asked.
    void release_closed_requests(int64_t now);
    void release_request(std::map<uint64_t, Request>::iterator request, int64_t now);
};

}  // namespace simboard
