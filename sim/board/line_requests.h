// SPDX-License-Identifier: MIT
// What the GPIO character device asks of the board's lines, in gpiolib's terms: line info,
// requests that hold lines with their flags, values, edges and line-info changes, on the same
// lines that sysfs serves (gpiolib's rules between the two). The character device itself
// (sim/chardev) speaks the uAPI and calls the Board's operations, which come here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "event_log.h"
#include "gpio_lines.h"
#include "node_ops.h"

namespace simboard {

// What a request sets on one line.
struct LineConfig {
    enum class Direction { kAsIs, kInput, kOutput };
    Direction direction = Direction::kAsIs;
    int value = 0;  // the logical level an output is driven to
    bool active_low = false;
    Bias bias = Bias::kAsIs;
    Drive drive = Drive::kPushPull;
    bool rising = false;  // edge detection, of the logical level
    bool falling = false;
    bool realtime_clock = false;
    uint32_t debounce_us = 0;
};

// A line as its line info shows it.
struct LineInfo {
    std::string name;
    std::string consumer;  // "" when the line is free
    bool used = false;
    bool output = false;
    bool active_low = false;
    Bias bias = Bias::kAsIs;
    Drive drive = Drive::kPushPull;
    bool rising = false;
    bool falling = false;
    bool realtime_clock = false;
    uint32_t debounce_us = 0;
};

// An edge a request detected on one of its lines.
struct LineEdge {
    int offset = 0;  // on its chip
    bool rising = false;
    int64_t t_ns = 0;  // board time
};

// What changed about a line, as a line-info watch reports it.
enum class LineChange { kRequested = 1, kReleased = 2, kConfigured = 3 };

// The words a log entry gives a line's configuration ("output 1 active-low pull-up").
std::string config_text(const LineConfig& config);

// The character-device requests that hold lines, by id. Every operation runs with the board's
// lock held, at the board time of its scope; each returns 0 or -errno, as gpiolib-cdev.c does,
// and is logged with the path of the node the program used.
class LineRequests {
  public:
    // Chip K of the scenario is gpiochipK, lines are its offsets.
    static int line_info(const GpioLines& gpio, int chip, int offset, LineInfo& info);
    // Holds the lines for a request: EBUSY when one is used (exported, a driver's, another
    // request's), else each gets its configuration. `on_edge` is told of every edge the
    // request detects, as the board takes it. `open` tells whether the program still holds
    // the request's descriptor: one it closed frees its lines before anyone else may take
    // them, as the kernel's release does.
    int request(NodeScope& scope, const std::string& path, int chip,
                const std::vector<int>& offsets, const std::vector<LineConfig>& configs,
                const std::string& consumer, std::function<void(const LineEdge&)> on_edge,
                std::function<bool()> open, uint64_t& id);
    int configure(NodeScope& scope, uint64_t id, const std::vector<LineConfig>& configs);
    // Logical levels of the request's lines picked by mask (bit i: its i-th line).
    int get_values(NodeScope& scope, uint64_t id, uint64_t mask, uint64_t& bits);
    // EPERM when a picked line is no output.
    int set_values(NodeScope& scope, uint64_t id, uint64_t mask, uint64_t bits);
    // The request's descriptor closed: the lines are free again, outputs left driving the
    // level they had, as gpiolib leaves them, their flags cleared.
    void release(GpioLines& gpio, EventLog& log, uint64_t id, int64_t now);

    // A write of text to export (do_export) or unexport, through sysfs or by another process:
    // requests whose descriptors were closed free their lines first, and the kernel requests
    // an exported line, so that line-info watchers hear of it. number is the line it named,
    // or -1.
    int export_line(GpioLines& gpio, EventLog& log, std::string_view text, bool do_export,
                    int& number, int64_t now);

    // Told whenever a line is requested, released or reconfigured, through either interface.
    using LineChangeObserver = std::function<void(int chip, int offset, LineChange change,
                                                  int64_t t_ns, const LineInfo& info)>;
    void set_line_change_observer(LineChangeObserver observer) {
        line_changes_ = std::move(observer);
    }

    // A line's physical level changed: an edge its request detects is reported, at once or,
    // with a debounce period, once the line has held its level for the period, stamped then,
    // as gpiolib's software debounce reports it.
    void level_changed(GpioLines& gpio, EventLog& log, int number, int64_t t_ns, int before,
                       int after);
    // The debounced changes that have settled by now are reported.
    void settle_debounced(GpioLines& gpio, EventLog& log, int64_t now);
    // The board time of the next change that could be an edge a request detects: a model's
    // next change on such a line, or a debounce period's end; -1 when none is due.
    int64_t next_armed_change(const GpioLines& gpio) const;

  private:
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
    const Request* find(uint64_t id) const;
    // Sets one requested line as config asks, as gpiolib's cdev does it at a request.
    static void apply_config(GpioLines& gpio, int number, const LineConfig& config, int64_t now);
    void report_edge(GpioLines& gpio, EventLog& log, int number, const Line& line, int64_t t_ns,
                     int before, int after);
    void settle_debounce(GpioLines& gpio, EventLog& log, int number, Line& line, int64_t now);
    void line_changed(const GpioLines& gpio, int number, LineChange change, int64_t t_ns);
    // Releases the requests whose descriptors were closed, before a line's holder is asked.
    void release_closed(GpioLines& gpio, EventLog& log, int64_t now);
    void release_request(GpioLines& gpio, EventLog& log,
                         std::map<uint64_t, Request>::iterator request, int64_t now);
};

}  // namespace simboard
