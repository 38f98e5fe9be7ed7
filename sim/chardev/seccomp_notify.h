// SPDX-License-Identifier: MIT
// How the GPIO character device reaches the board without a kernel driver: the command runs
// under a seccomp filter that hands every ioctl of the GPIO type (0xB4) to the board by user
// notification; the board answers it in the caller's memory and installs the descriptors a
// request gives (SECCOMP_IOCTL_NOTIF_ADDFD). Every other system call runs natively.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace simboard {

class GpioChardev;

// The filter, made before the command is forked: install() runs in the child, between fork
// and exec, with nothing but system calls, and hands the listener to the parent.
class ChardevFilter {
  public:
    ChardevFilter();
    ~ChardevFilter();
    ChardevFilter(const ChardevFilter&) = delete;
    ChardevFilter& operator=(const ChardevFilter&) = delete;

    // Before the fork: the channel the child sends the listener through.
    bool prepare(std::string& error);
    // In the child: installs the filter and sends its listener; false (errno set) when the
    // kernel refuses it.
    bool install() const;
    // In the parent, after the fork: the listener, or -1 with the child's reason.
    int take_listener(std::string& error);

  private:
    int channel_[2] = {-1, -1};
};

// Answers the notifications of one listener, and releases the requests whose descriptors
// the programs closed, on a thread of its own for the rest of the run (the run ends with
// the process, which takes the thread with it).
class ChardevNotifier {
  public:
    ChardevNotifier(GpioChardev& chardev, int listener);
    ~ChardevNotifier();
    ChardevNotifier(const ChardevNotifier&) = delete;
    ChardevNotifier& operator=(const ChardevNotifier&) = delete;

  private:
    void serve();
    void answer_one();

    GpioChardev& chardev_;
    int listener_;
    std::thread thread_;
};

}  // namespace simboard
