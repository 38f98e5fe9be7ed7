// SPDX-License-Identifier: MIT
// The virtual clock of a run: shared with the command through the preloaded library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "simclock_host.h"

namespace simboard {

class VirtualClock {
  public:
    static std::unique_ptr<VirtualClock> create(int64_t read_step_ns, const std::string& log_path,
                                                std::string& error);
    virtual ~VirtualClock() = default;
    // The board's view of the same time.
    virtual std::unique_ptr<Clock> board_clock() = 0;
    // What the command's environment needs to run on this clock.
    virtual void add_environment(std::vector<std::string>& environment) = 0;
    // Removes the shared file; the run ends without unwinding, so this is said outright.
    virtual void remove_file() = 0;
    // Clock reads and sleep calls of every process of the run so far.
    virtual uint64_t clock_reads() const = 0;
    virtual uint64_t sleeps() const = 0;
    // The shared clock itself, for whatever paces it (the live view).
    virtual simclock::VirtualClock& shared() = 0;
};

}  // namespace simboard
