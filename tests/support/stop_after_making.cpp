// SPDX-License-Identifier: MIT
// Preloaded into simboard by the test that kills it at every moment of its start: with
// STOP_AFTER_MAKING=N in its environment, the process stops (SIGSTOP) right after the N-th of
// its calls that gave a file a name in the file system, so that the test can kill it exactly
// there. Only the process started with the variable stops: not its children, nor the command
// it runs, to which the variable is not passed on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>

#define STOP_AFTER_MAKING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

pid_t stopping = -1;
long stop_at = 0;
std::atomic<long> made{0};

__attribute__((constructor)) void take_count() {
    if (const char* count = std::getenv("STOP_AFTER_MAKING"); count != nullptr) {
        stop_at = std::strtol(count, nullptr, 10);
        stopping = getpid();
        unsetenv("STOP_AFTER_MAKING");
    }
}

// A call that made a name: the N-th stops the process, with the call's result and errno kept.
int made_one(int result) {
    if (result >= 0 && stop_at > 0 && getpid() == stopping && ++made == stop_at) {
        const int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
    return result;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The mode argument of an open that creates a file.
mode_t mode_of(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t)
                                                                      : 0;
}

}  // namespace

STOP_AFTER_MAKING_EXPORT int bind(int fd, const sockaddr* address, socklen_t size) {
    const int result = next<int (*)(int, const sockaddr*, socklen_t)>("bind")(fd, address, size);
    // A path, not an abstract name (which starts with '\0').
    const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
    return address->sa_family == AF_UNIX && size > sizeof(sa_family_t) &&
                   unix_address->sun_path[0] != '\0'
               ? made_one(result)
               : result;
}

// open64 and openat64 are open and openat on the 64-bit machines the board runs on, and the
// board calls these.
STOP_AFTER_MAKING_EXPORT int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    const int result = next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
    return (flags & O_CREAT) != 0 ? made_one(result) : result;
}

STOP_AFTER_MAKING_EXPORT int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    const int result =
        next<int (*)(int, const char*, int, ...)>("openat")(folder, path, flags, mode);
    return (flags & O_CREAT) != 0 ? made_one(result) : result;
}

STOP_AFTER_MAKING_EXPORT int mkostemp(char* path_template, int flags) {
    return made_one(next<int (*)(char*, int)>("mkostemp")(path_template, flags));
}

STOP_AFTER_MAKING_EXPORT int mkstemp(char* path_template) {
    return made_one(next<int (*)(char*)>("mkstemp")(path_template));
}

STOP_AFTER_MAKING_EXPORT int link(const char* from, const char* to) {
    return made_one(next<int (*)(const char*, const char*)>("link")(from, to));
}

STOP_AFTER_MAKING_EXPORT int linkat(int from_folder, const char* from, int to_folder,
                                    const char* to, int flags) {
    return made_one(next<int (*)(int, const char*, int, const char*, int)>("linkat")(
        from_folder, from, to_folder, to, flags));
}

STOP_AFTER_MAKING_EXPORT int symlink(const char* target, const char* path) {
    return made_one(next<int (*)(const char*, const char*)>("symlink")(target, path));
}

STOP_AFTER_MAKING_EXPORT int mkdir(const char* path, mode_t mode) {
    return made_one(next<int (*)(const char*, mode_t)>("mkdir")(path, mode));
}
