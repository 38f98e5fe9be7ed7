// SPDX-License-Identifier: MIT
// The run's files in the host's directories (the virtual clock's file, the control socket),
// removed however simboard ends: by simboard on every end it lives through, and by a
// watchdog process of their own when simboard is killed.
#pragma once

#include <string>

namespace simboard {

class Leftovers {
  public:
    // Starts the watchdog: a process in a session of its own that waits for simboard's end
    // and then removes what it was told of. false with the reason in error.
    bool start(std::string& error);
    // One more path for the watchdog to remove.
    void add(const std::string& path);
    // Removes every path now, and tells the watchdog that nothing is left to remove.
    void remove_all();

  private:
    int pipe_ = -1;  // to the watchdog: paths, each ended by '\0'; an empty one is "forget"
    std::string paths_;
};

}  // namespace simboard
