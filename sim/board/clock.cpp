// SPDX-License-Identifier: MIT
#include "clock.h"

#include <ctime>

namespace simboard {
namespace {

// Supplies a clock that runs on the host's monotonic time, in nanoseconds since the clock object
// was made, so setting the wall clock does not move it.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public Clock {
  public:
    int64_t now_ns() override { return monotonic_ns() - start_; }
    // Real time passes by itself, so the step asked for is ignored.
    void advance(int64_t /*ns*/) override {}
    bool is_virtual() const override { return false; }

  private:
    // Read once at construction: each clock counts from its own zero.
    int64_t start_ = monotonic_ns();
};

}  // namespace

std::unique_ptr<Clock> make_real_clock() {
    return std::make_unique<RealClock>();
}

}  // namespace simboard
