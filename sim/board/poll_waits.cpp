// SPDX-License-Identifier: MIT
// Poll and edge delivery: the changes each file has had, the pollers that wait for one.
#include "poll_waits.h"

#include <algorithm>

#include "sysfs_attributes.h"

namespace simboard {
namespace {

// The line whose edges change the file: a line's value file; else -1.
int edge_line(const OpenFile& file) {
    const LineAttribute* attribute = file.where.line_attribute;
    return attribute != nullptr && attribute->notifies_edges ? file.where.line : -1;
}

}  // namespace

uint64_t PollWaits::events_of(const OpenFile& file, const GpioLines& gpio) {
    int line = edge_line(file);
    if (line < 0) {
        return 1;
    }
    const Line* l = gpio.find(line);
    return l == nullptr ? 1 : l->value_events;
}

bool PollWaits::changed(uint64_t handle, const OpenFile& file, const GpioLines& gpio, bool stale,
                        bool waiting) {
    if (stale || file.seen_events != events_of(file, gpio)) {
        waiters_.erase(handle);
        return true;
    }
    if (waiting) {
        waiters_[handle] = Waiter{edge_line(file), file.generation};
    }
    return false;
}

void PollWaits::level_changed(GpioLines& gpio, EventLog& log, int number, int64_t t_ns, int before,
                              int after) {
    Line& line = gpio.line(number);
    bool rising = false;
    if (!line.edge_fires(before, after, rising)) {
        return;
    }
    ++line.value_events;
    if (log.wanted()) {
        log.write({{"t_ns", t_ns},
                   {"op", "edge"},
                   {"line", number},
                   {"edge", rising ? "rising" : "falling"}});
    }
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
        if (waiter->second.line != number || waiter->second.generation != line.generation) {
            ++waiter;
            continue;
        }
        uint64_t handle = waiter->first;
        waiter = waiters_.erase(waiter);
        if (waker_) {
            waker_(handle);
        }
    }
}

int64_t PollWaits::next_armed_change(const GpioLines& gpio) const {
    int64_t next = -1;
    auto take = [&next](int64_t t) { next = next < 0 ? t : std::min(next, t); };
    for (const auto& [handle, waiter] : waiters_) {
        // Only an edge armed in `edge` wakes the poller.
        const Line* line = waiter.line < 0 ? nullptr : gpio.find(waiter.line);
        if (line == nullptr || line->edge == "none") {
            continue;
        }
        if (LineDevice* model = gpio.model(waiter.line); model != nullptr) {
            if (int64_t t = model->next_change(gpio.changes_taken_until()); t >= 0) {
                take(t);
            }
        }
    }
    return next;
}

}  // namespace simboard
