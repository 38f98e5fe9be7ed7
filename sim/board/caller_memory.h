// SPDX-License-Identifier: MIT
// The memory of the process that made a file operation: a FUSE file passes an ioctl's pointer
// but not the data behind it, so the board reads and writes it there (process_vm_readv and
// process_vm_writev), as the kernel's copy_from_user and copy_to_user would.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace simboard {

class CallerMemory {
  public:
    explicit CallerMemory(pid_t pid) : pid_(pid) {}
    CallerMemory(const CallerMemory&) = delete;
    CallerMemory& operator=(const CallerMemory&) = delete;

    // 0, or -EFAULT when the whole range cannot be reached, as for a bad user pointer.
    int read(uint64_t address, void* into, size_t size);
    int write(uint64_t address, const void* from, size_t size);

  private:
    pid_t pid_;
};

}  // namespace simboard
