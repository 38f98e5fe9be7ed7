// SPDX-License-Identifier: MIT
// The run's files in the host's directories (the virtual clock's file, the control socket),
// removed however simboard ends: by simboard on every end it lives through, and by a
// watchdog process of their own when simboard is killed.
#pragma once

#include <sys/stat.h>

#include <string>

namespace simboard {

class Leftovers {
  public:
    // Starts the watchdog: a process in a session of its own that waits for simboard's end
    // and then removes what it was told of. false with the reason in error.
    bool start(std::string& error);
    // A name that only this run makes, removed whatever it names then. Told before the name
    // is made, so that simboard killed at any moment leaves it to the watchdog.
    void add(const std::string& path);
    // A name removed only while it names the file `identity` (its device and inode): told
    // before the name is given to the file, and a file that another run has put there since
    // stays.
    void add(const std::string& path, const struct stat& identity);
    // Removes every path now, and tells the watchdog that nothing is left to remove.
    void remove_all();

  private:
    void add_record(const std::string& record);

    int pipe_ = -1;        // to the watchdog: records, each ended by '\0'; an empty one is "forget"
    std::string records_;  // each "DEVICE:INODE:PATH\0", inode 0 for a name only this run makes
};

}  // namespace simboard
