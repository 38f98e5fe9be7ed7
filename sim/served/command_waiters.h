// SPDX-License-Identifier: MIT
// Who of the command waits (command_waiters.cpp): the processes of the command and the threads
// that wait in board time, entered in the clock file, and whether the whole command waits.
#pragma once

#include <cstdint>

#include "clock/simclock_layout.h"

namespace simclock::preload {

// Notes the calling thread as waiting in board time until deadline_ns (kNoWake: no end);
// returns its slot for end_wait, or -1 when none was free.
int begin_wait(SharedClock& clock, std::uint64_t deadline_ns);
void end_wait(SharedClock& clock, int slot);
// Marks the waiter as in a look at its files (the kernel's view of it decides then) or not.
void set_looking(SharedClock& clock, int slot, bool looking);
// command_waits, which the whole library uses, is declared in clock/simclock_preload.h.
// The earliest deadline of the threads that wait in board time (kNoWake: none).
std::uint64_t earliest_deadline(SharedClock& clock);

}  // namespace simclock::preload
