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
        // No edge touches such a file, so its count stays at 1. A new descriptor has seen 0, so
        // poll reports a change until its first read notes the 1, and none by count after that.
        return 1;
    }
    const Line* l = gpio.find(line);
    return l == nullptr ? 1 : l->value_events;
}

bool PollWaits::changed(uint64_t handle, const OpenFile& file, const GpioLines& gpio, bool stale,
                        bool waiting) {
    if (stale || file.seen_events != events_of(file, gpio)) {
        return true;
    }
    if (waiting) {
        // Reached only when the counts match, so resetting `woken` on a repeated poll drops no
        // unread change. The generation is the one noted at the open, which ties the waiter to
        // that export of the line.
        waiters_[handle] = Waiter{edge_line(file), file.generation, false};
    }
    return false;
}

bool PollWaits::read_anew(uint64_t handle, const OpenFile& file, const GpioLines& gpio) {
    auto found = waiters_.find(handle);
    // A count that still differs means another edge came after the text was made, so the wake
    // stays unread.
    if (found == waiters_.end() || !found->second.woken ||
        file.seen_events != events_of(file, gpio)) {
        return false;
    }
    // Only the flag is cleared: the waiter stays, so later edges still wake the descriptor.
    found->second.woken = false;
    return true;
}

bool PollWaits::has_unread_wake(const GpioLines& gpio) const {
    return std::any_of(waiters_.begin(), waiters_.end(), [&gpio](const auto& entry) {
        const Waiter& waiter = entry.second;
        const Line* line = waiter.line < 0 ? nullptr : gpio.find(waiter.line);
        return waiter.woken && line != nullptr && line->exported &&
               line->generation == waiter.generation && line->edge != "none";
    });
}

bool PollWaits::level_changed(GpioLines& gpio, EventLog& log, int number, int64_t t_ns, int before,
                              int after) {
    Line& line = gpio.line(number);
    bool rising = false;
    if (!line.edge_fires(before, after, rising)) {
        return false;
    }
    // Counted before any waker runs, so a poller that checks again at once finds the counts
    // differing.
    ++line.value_events;
    if (log.wanted()) {
        log.write({{"t_ns", t_ns},
                   {"op", "edge"},
                   {"line", number},
                   {"edge", rising ? "rising" : "falling"}});
    }
    for (auto& [handle, waiter] : waiters_) {
        if (waiter.line != number || waiter.generation != line.generation) {
            continue;
        }
        waiter.woken = true;
        if (waker_) {
            // The waker runs inside the loop over `waiters_`, so it must not call forget() for
            // this handle before it returns.
            waker_(handle);
        }
    }
    return true;
}

bool PollWaits::any_armed(const GpioLines& gpio) {
    return std::any_of(gpio.lines().begin(), gpio.lines().end(), [](const auto& entry) {
        return entry.second.exported && entry.second.edge != "none";
    });
}

int64_t PollWaits::next_armed_change(const GpioLines& gpio) {
    int64_t next = -1;
    // -1 stands for no change found yet: times 500 and then 300 leave `next` at 500, then 300.
    auto take = [&next](int64_t t) { next = next < 0 ? t : std::min(next, t); };
    for (const auto& [number, line] : gpio.lines()) {
        if (!line.exported || line.edge == "none") {
            continue;
        }
        if (LineDevice* model = gpio.model(number); model != nullptr) {
            // Asking from the time up to which changes were taken keeps those from being reported
            // again.
            if (int64_t t = model->next_change(gpio.changes_taken_until()); t >= 0) {
                take(t);
            }
        }
    }
    return next;
}

}  // namespace simboard
