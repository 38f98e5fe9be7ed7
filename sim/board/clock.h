// SPDX-License-Identifier: MIT
// Board time: real (monotonic since start) or the shared virtual clock of the command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace simboard {

class Clock {
  public:
    virtual ~Clock() = default;
    // Nanoseconds since the board started.
    virtual int64_t now_ns() = 0;
    // Moves virtual time on (a read's cost); real time ignores it.
    virtual void advance(int64_t ns) = 0;
    virtual bool is_virtual() const = 0;
};

std::unique_ptr<Clock> make_real_clock();

}  // namespace simboard
