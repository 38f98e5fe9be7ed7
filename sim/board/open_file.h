// SPDX-License-Identifier: MIT
// One open file of the board: the node it was opened on, and what its descriptor keeps
// between calls (the text its last read made, as seq_file keeps it; the changes it has seen,
// as kernfs's of->event; the address an i2c-dev client selected).
#pragma once

#include <cstdint>
#include <string>

#include "i2c_dev_ioctl.h"
#include "sysfs_tree.h"

namespace simboard {

struct OpenFile {
    Located where;
    std::string path;  // the real path, for the log and for faults
    int flags = 0;
    uint64_t generation = 0;  // of a line's attribute: the line's at the open
    std::string snapshot;     // the text the descriptor's last show made
    bool has_snapshot = false;
    int64_t read_end = 0;  // the offset where the descriptor's last read ended
    I2cClient i2c;
    uint64_t seen_events = 0;  // the file's events at the descriptor's last show
};

}  // namespace simboard
