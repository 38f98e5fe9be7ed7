// SPDX-License-Identifier: MIT
// What the GPIO character device asks of the board's lines, in gpiolib's terms: line info,
// requests that hold lines with their flags, values, edges and line-info changes. The
// character device itself (sim/chardev) speaks the uAPI and calls the Board's operations.
#pragma once

#include <cstdint>
#include <string>

#include "gpio_lines.h"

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

}  // namespace simboard
