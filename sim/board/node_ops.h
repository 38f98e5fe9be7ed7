// SPDX-License-Identifier: MIT
// One table of file operations for each kind of node, as the kernel gives each sysfs node its
// kernfs_ops and the i2c-dev node its file_operations: the mode a stat shows, open, read,
// write, ioctl and poll. The attribute files share kernfs's read (a seq_file of their show's
// text), write (one store a call) and poll; the I2C adapter node has i2c-dev's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clock/simclock_host.h"
#include "event_log.h"
#include "faults.h"
#include "gpio_lines.h"
#include "i2c_adapter.h"
#include "open_file.h"
#include "sysfs_tree.h"

namespace simboard {

class LineRequests;

// The rooms of the board that an operation on a node works with, at one board time.
struct NodeScope {
    GpioLines& gpio;
    LineRequests& requests;  // the character device's, which sysfs's export and unexport heed
    I2cAdapter& i2c;
    FaultTable& faults;
    EventLog& log;
    simclock::BoardClock& clock;
    int64_t value_read_cost_ns;  // board time each show of a value file costs
    int64_t now;
};

struct NodeOps {
    // The type, mode and size a stat shows; `writes_allowed` is false while the tree is
    // read-only.
    void (*stat)(const Located& where, bool writes_allowed, struct stat* st);
    // Whether the node may be opened for that access: 0 or -errno.
    int (*open)(const Located& where, bool reading, bool writing);
    // Each returns a byte count (or the ioctl's answer) or -errno, and writes its own log
    // entries; `entry` holds the operation's time, op and path.
    int (*read)(NodeScope& scope, OpenFile& file, char* buffer, size_t size, int64_t offset,
                LogEntry& entry);
    int (*write)(NodeScope& scope, OpenFile& file, std::string_view text, LogEntry& entry);
    // nullptr: ENOTTY. `caller` is the process that made the request.
    int (*ioctl)(NodeScope& scope, OpenFile& file, unsigned int request, uint64_t argument,
                 pid_t caller, LogEntry& entry);
    // Whether poll reports the file's changes (kernfs's poll), or only that it is ready.
    bool notifies;
    // A line's attribute: its log entries name the line, and its node goes at the line's
    // unexport (its descriptors get ENODEV from then on).
    bool of_line;
};

const NodeOps& node_ops(Node node);

// Whether the file's node went away since it was opened: its line was unexported.
bool stale(const OpenFile& file, const GpioLines& gpio);

}  // namespace simboard
