// SPDX-License-Identifier: MIT
#include "caller_memory.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace simboard {
namespace {

// A board that may not reach its callers (another user's process, a ptrace policy) says so
// once: the caller only sees EFAULT, which would otherwise hide the reason.
void report_unreachable(pid_t pid, int error) {
    static bool reported = false;
    if (!reported && (error == EPERM || error == ESRCH)) {
        reported = true;
        std::fprintf(stderr, "simboard: cannot reach the memory of process %d: %s\n",
                     static_cast<int>(pid), std::strerror(error));
    }
}

// An address in the caller's memory, as the iovec of process_vm_readv takes it.
void* in_caller(uint64_t address) {
    return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr): not ours to follow
        static_cast<uintptr_t>(address));
}

}  // namespace

int CallerMemory::read(uint64_t address, void* into, size_t size) {
    if (size == 0) {
        return 0;
    }
    iovec local{into, size};
    iovec remote{in_caller(address), size};
    ssize_t got = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (got < 0) {
        report_unreachable(pid_, errno);
    }
    return got == static_cast<ssize_t>(size) ? 0 : -EFAULT;
}

int CallerMemory::write(uint64_t address, const void* from, size_t size) {
    if (size == 0) {
        return 0;
    }
    iovec local{const_cast<void*>(from), size};
    iovec remote{in_caller(address), size};
    ssize_t put = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
    if (put < 0) {
        report_unreachable(pid_, errno);
    }
    return put == static_cast<ssize_t>(size) ? 0 : -EFAULT;
}

}  // namespace simboard
