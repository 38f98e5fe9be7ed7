// SPDX-License-Identifier: MIT
#include "virtual_clock.h"

#include <unistd.h>

#include "simclock_host.h"

// Gives a run its virtual clock, shared by the board and the processes of the command. create()
// finds the preload library and makes the temporary shared clock, then wraps both in a RunClock.
// The board reads and advances the time through SharedTime, while the command gets the same clock
// by way of the environment that add_environment builds. All of them hold one
// simclock::VirtualClock, so an advance on the board's side moves the time for everyone.
extern char** environ;

namespace simboard {
namespace {

// The board's view of the shared clock.
class SharedTime final : public Clock {
  public:
    explicit SharedTime(std::shared_ptr<simclock::VirtualClock> clock) : clock_(std::move(clock)) {}
    int64_t now_ns() override { return static_cast<int64_t>(clock_->now_ns()); }
    void advance(int64_t ns) override {
        // The shared clock takes an unsigned step: -1 cast to uint64_t would be 2^64 - 1 ns, so
        // steps of 0 or less are dropped.
        if (ns > 0) {
            clock_->advance(static_cast<uint64_t>(ns));
        }
    }
    bool is_virtual() const override { return true; }

  private:
    std::shared_ptr<simclock::VirtualClock> clock_;
};

class RunClock final : public VirtualClock {
  public:
    RunClock(std::shared_ptr<simclock::VirtualClock> clock, std::string preload,
             std::string log_path)
        : clock_(std::move(clock)), preload_(std::move(preload)), log_path_(std::move(log_path)) {}
    ~RunClock() override { unlink(clock_->path().c_str()); }
    std::unique_ptr<Clock> board_clock() override { return std::make_unique<SharedTime>(clock_); }
    void add_environment(std::vector<std::string>& environment) override {
        std::vector<const char*> current;
        current.reserve(environment.size() + 1);
        for (const std::string& entry : environment) {
            current.push_back(entry.c_str());
        }
        current.push_back(nullptr);
        // The pointers in current lead into environment's own strings, so it is replaced only
        // after the call has built the new list.
        environment =
            simclock::clock_environment(current.data(), preload_, clock_->path(), log_path_);
    }
    void remove_file() override { unlink(clock_->path().c_str()); }
    uint64_t clock_reads() const override { return clock_->clock_reads(); }
    uint64_t sleeps() const override { return clock_->sleeps(); }
    simclock::VirtualClock& shared() override { return *clock_; }

  private:
    std::shared_ptr<simclock::VirtualClock> clock_;
    std::string preload_;
    std::string log_path_;
};

}  // namespace

std::unique_ptr<VirtualClock> VirtualClock::create(int64_t read_step_ns,
                                                   const std::string& log_path,
                                                   std::string& error) {
    std::string preload = simclock::preload_library();
    // Looked up before the clock is made, so a missing library leaves no shared file behind.
    if (preload.empty()) {
        error = "cannot find libsimclock.so for the virtual clock";
        return nullptr;
    }
    std::error_code failure;
    std::shared_ptr<simclock::VirtualClock> clock =
        simclock::VirtualClock::create_temporary(static_cast<uint64_t>(read_step_ns), failure);
    if (!clock) {
        error = "cannot make the virtual clock: " + failure.message();
        return nullptr;
    }
    return std::make_unique<RunClock>(std::move(clock), std::move(preload), log_path);
}

}  // namespace simboard
