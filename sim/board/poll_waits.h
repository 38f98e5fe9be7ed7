// SPDX-License-Identifier: MIT
// Poll and edge delivery, as kernfs and gpiolib-sysfs give them: every attribute file counts
// its changes (kernfs starts at 1; only an edge that a line's `edge` asks for changes its value
// file, by sysfs_notify_dirent), a descriptor notes the count at each read that makes its text
// anew, and poll reports POLLPRI|POLLERR while the two differ. A poller that sleeps is woken
// when its file changes, and the board times the changes models make by themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "event_log.h"
#include "gpio_lines.h"
#include "open_file.h"

namespace simboard {

class PollWaits {
  public:
    // Who tells a sleeping poller of a change (the FUSE server).
    void set_waker(std::function<void(uint64_t handle)> waker) { waker_ = std::move(waker); }

    // The file's changes so far; a descriptor's read that makes the text anew has seen them.
    static uint64_t events_of(const OpenFile& file, const GpioLines& gpio);
    // Whether poll reports POLLPRI|POLLERR for the descriptor: its node is gone (`stale`), or
    // the file changed since its last read made the text. Otherwise, when `waiting`, the
    // caller sleeps until the waker tells it of a change; from then on the descriptor is told
    // of every change, as kernfs wakes a file's waiters at each (an edge-triggered epoll set
    // looks at the file only when woken).
    bool changed(uint64_t handle, const OpenFile& file, const GpioLines& gpio, bool stale,
                 bool waiting);
    // A descriptor closed: its poller, if any, waits no more. Whether it had one.
    bool forget(uint64_t handle) { return waiters_.erase(handle) > 0; }
    // A read of the descriptor made its text anew: whether it had been woken by a change it has
    // now read (board time, held for it, may go on).
    bool read_anew(uint64_t handle, const OpenFile& file, const GpioLines& gpio);
    // Whether a poller was woken by a change of an armed line that it has not read yet: under
    // the virtual clock board time stands until it has, so that it reads that change's level.
    bool has_unread_wake(const GpioLines& gpio) const;

    // A line's level changed from `before` to `after`: an edge that its `edge` asks for marks
    // its value files, is logged, and wakes their pollers. Whether it was such an edge.
    bool level_changed(GpioLines& gpio, EventLog& log, int number, int64_t t_ns, int before,
                       int after);

    // Whether an exported line has an edge armed in `edge`.
    static bool any_armed(const GpioLines& gpio);
    // The board time of the next change a model makes by itself on a line with an armed edge
    // (the kernel notifies at each, whoever waits: inotify watchers too); -1 when none is due.
    static int64_t next_armed_change(const GpioLines& gpio);

  private:
    // A descriptor whose poller slept on it: told of every change from then on.
    struct Waiter {
        int line = -1;  // of a line's value file; else -1, and no edge wakes it
        uint64_t generation = 0;
        bool woken = false;  // by a change it has not read yet
    };
    std::map<uint64_t, Waiter> waiters_;
    std::function<void(uint64_t handle)> waker_;
};

}  // namespace simboard
