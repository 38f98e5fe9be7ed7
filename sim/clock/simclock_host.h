// SPDX-License-Identifier: MIT
// The board's side of the clock: one interface for board time, whether the run uses the
// virtual clock (shared with libsimclock.so in the programs under test) or real time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "simclock_layout.h"

namespace simclock {

class BoardClock {
  public:
    virtual ~BoardClock() = default;

    // Board time since the run started, in nanoseconds.
    [[nodiscard]] virtual std::uint64_t now_ns() const = 0;
    // Moves board time on by ns (a model's cost, a scenario step); real time cannot be moved.
    virtual void advance(std::uint64_t ns) = 0;
    // Reads of the virtual clocks by the programs under test; nothing counts them in real time.
    [[nodiscard]] virtual std::uint64_t clock_reads() const = 0;
    // Tells the programs' waits in poll, select and epoll the board time of the next change
    // that may wake them (kNoWake: none); real time needs no telling.
    virtual void set_next_wake(std::uint64_t /*t_ns*/) {}
    // CLOCK_REALTIME and CLOCK_MONOTONIC as the programs read them at board time 0.
    [[nodiscard]] virtual std::int64_t realtime_base_ns() const = 0;
    [[nodiscard]] virtual std::int64_t monotonic_base_ns() const = 0;
};

// The shared file mapped into this process. Reads through it cost no board time.
class VirtualClock final : public BoardClock {
  public:
    // Creates (or replaces) the shared file at path, with the real clocks as bases.
    [[nodiscard]] static std::unique_ptr<VirtualClock> create(const std::string& path,
                                                              std::uint64_t read_step_ns,
                                                              std::error_code& error);
    // Called with the temporary file's path and identity before the path names it (where the
    // file system makes files without a name; else just after), so that whoever removes it
    // after a kill can know it from the first moment.
    using BeforeNaming = std::function<void(const std::string& path, const struct stat& file)>;
    // Creates a fresh file in $TMPDIR (or /tmp) that the destructor removes again.
    [[nodiscard]] static std::unique_ptr<VirtualClock> create_temporary(
        std::uint64_t read_step_ns, std::error_code& error, const BeforeNaming& before_naming = {});
    // Maps an existing file; EPROTO when it is not a clock file of this layout version.
    [[nodiscard]] static std::unique_ptr<VirtualClock> attach(const std::string& path,
                                                              std::error_code& error);

    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    [[nodiscard]] std::uint64_t now_ns() const override;
    void advance(std::uint64_t ns) override;
    [[nodiscard]] std::uint64_t clock_reads() const override;
    void set_next_wake(std::uint64_t t_ns) override;

    // Sleep calls the programs made.
    [[nodiscard]] std::uint64_t sleeps() const;
    [[nodiscard]] std::uint64_t read_step_ns() const;
    void set_read_step_ns(std::uint64_t ns);
    [[nodiscard]] std::int64_t realtime_base_ns() const override;
    [[nodiscard]] std::int64_t monotonic_base_ns() const override;
    [[nodiscard]] const std::string& path() const { return path_; }

    // Pacing to real time (see SharedClock), for a person watching: board time runs at
    // `speed` times real time from now on; 0 lets it run as fast as the programs sleep.
    void set_speed(double speed);
    // Stops board time where it is: sleeps and clock reads of the programs wait.
    void pause();
    void resume();
    // While paused: lets board time run on by ns, then stop again.
    void step(std::uint64_t ns);
    [[nodiscard]] Pace pace() const;

  private:
    VirtualClock(std::string path, SharedClock* mapping, bool removes_file);
    // Rewrites the pacing fields as one change for every reader.
    template <typename Change>
    void change_pace(Change change);

    std::mutex pace_mutex_;
    std::string path_;
    SharedClock* mapping_;
    bool removes_file_;
};

// Real time: board time is CLOCK_MONOTONIC since construction.
class RealClock final : public BoardClock {
  public:
    RealClock();

    [[nodiscard]] std::uint64_t now_ns() const override;
    // Real time runs by itself; this does nothing.
    void advance(std::uint64_t ns) override;
    // Always 0.
    [[nodiscard]] std::uint64_t clock_reads() const override;
    [[nodiscard]] std::int64_t realtime_base_ns() const override { return realtime_start_ns_; }
    [[nodiscard]] std::int64_t monotonic_base_ns() const override { return start_ns_; }

  private:
    std::int64_t start_ns_;
    std::int64_t realtime_start_ns_;
};

// Absolute path of libsimclock.so for the running executable: next to it, in its clock/
// subfolder (the build tree) or in the installed library folder. Empty when there is none.
[[nodiscard]] std::string find_preload_library();

// The preload entry for commands under the virtual clock: $SIMCLOCK_PRELOAD when it is set and
// not empty, else find_preload_library().
[[nodiscard]] std::string preload_library();

// A copy of environment (a NULL-terminated "NAME=value" array such as environ) for a command
// under the virtual clock: preload_library added to LD_PRELOAD, SIMCLOCK_FILE set to
// clock_file, SIMCLOCK_LOG set to log_file or removed when log_file is empty.
[[nodiscard]] std::vector<std::string> clock_environment(const char* const* environment,
                                                         const std::string& preload_library,
                                                         const std::string& clock_file,
                                                         const std::string& log_file);

}  // namespace simclock
