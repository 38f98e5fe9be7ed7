// SPDX-License-Identifier: MIT
#include "seccomp_notify.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "board/caller_memory.h"
#include "gpio_chardev.h"

namespace simboard {
namespace {

// ioctl's number on the architectures the filter knows.
constexpr uint32_t kIoctlX86_64 = 16;
// System call numbers differ between architectures, so kProgram tests arch first and compares nr
// only with the constant that belongs to it.
constexpr uint32_t kIoctlAarch64 = 29;
// The type sits in bits 8 to 15 of a request. The filter masks the low word with 0xff00 and
// compares it with 0xB400, so direction, size and command number play no part: a request ending in
// 0xB40F is handed over, one ending in 0x5401 runs.
constexpr uint32_t kGpioType = 0xB4;

// Since Linux 6.6: the board's answer wakes the caller on the board's CPU.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1
#endif

// Goes through syscall(), so a failure is -1 with errno set. With SECCOMP_FILTER_FLAG_NEW_LISTENER
// a success returns the listener descriptor rather than 0.
int seccomp(unsigned operation, unsigned flags, void* argument) {
    return static_cast<int>(syscall(SYS_seccomp, operation, flags, argument));
}

// ioctl with a request of the GPIO type goes to the board (the low 32 bits of the request:
// libgpiod 2 passes it sign-extended); everything else, and other architectures, runs.
// On x86_64 and aarch64 the low word of an argument lies first.
constexpr sock_filter kProgram[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 2),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIoctlX86_64, 3, 7),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 0, 6),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIoctlAarch64, 0, 4),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + sizeof(uint64_t)),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff00),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kGpioType << 8, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// Sends the errno value as the message's data and, when fd is not negative, the descriptor beside
// it as SCM_RIGHTS. A refused filter thus still produces a message, one that carries only the
// reason. It allocates nothing, as the child between fork and exec requires.
bool send_fd(int channel, int fd, int error) {
    msghdr message{};
    iovec part{&error, sizeof error};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    return sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof error);
}

}  // namespace

ChardevFilter::ChardevFilter() = default;

// take_listener() sets both ends to -1 once it has closed them, so this closes only what an
// unfinished start left open.
ChardevFilter::~ChardevFilter() {
    for (int fd : channel_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool ChardevFilter::prepare(std::string& error) {
    // SOCK_SEQPACKET keeps the error and its descriptor together as one message and reports end of
    // file once the other end is closed; take_listener() needs both.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel_) != 0) {
        error =
            std::string("cannot make the GPIO character device's channel: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool ChardevFilter::install() const {
    sock_fprog program{static_cast<unsigned short>(std::size(kProgram)),
                       const_cast<sock_filter*>(kProgram)};
    int listener = seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    // The first try goes without no_new_privs because that flag cannot be taken back and passes to
    // every program the child executes. It is set only after the kernel has asked for it.
    if (listener < 0 && errno == EACCES) {
        // Without CAP_SYS_ADMIN a filter needs no_new_privs.
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        listener = seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    }
    // errno is saved here because the send and the closes below may overwrite it.
    int error = listener < 0 ? errno : 0;
    // sendmsg still works under the filter just installed, which stops nothing but ioctl. The
    // message in flight holds its own reference to the listener, so the child can close its copy
    // right after.
    bool sent = send_fd(channel_[1], listener, error);
    if (listener >= 0) {
        ::close(listener);
    }
    ::close(channel_[0]);
    ::close(channel_[1]);
    errno = error;
    return sent && listener >= 0;
}

// The parent's copy of the sending end must go first: while it is open, recvmsg would wait forever
// for a child that died without sending. With it closed, that case returns 0 and is reported as
// EPROTO, while a child that sent EINVAL has EINVAL in the message.
int ChardevFilter::take_listener(std::string& error) {
    ::close(channel_[1]);
    channel_[1] = -1;
    int child_error = 0;
    msghdr message{};
    iovec part{&child_error, sizeof child_error};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        // MSG_CMSG_CLOEXEC marks the received listener close-on-exec as it arrives, leaving no
        // moment in which another thread's fork and exec could inherit it.
        got = recvmsg(channel_[0], &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    int listener = -1;
    if (cmsghdr* header = CMSG_FIRSTHDR(&message);
        got > 0 && header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
    }
    if (listener < 0) {
        error = std::string(
                    "cannot serve the GPIO character device: the seccomp filter was "
                    "refused: ") +
                std::strerror(got > 0 && child_error != 0 ? child_error : EPROTO);
    }
    ::close(channel_[0]);
    channel_[0] = -1;
    return listener;
}

ChardevNotifier::ChardevNotifier(GpioChardev& chardev, int listener)
    : chardev_(chardev), listener_(listener) {
    // The flags travel as the ioctl argument itself, not through a pointer. The result is ignored
    // because a kernel without this flag only wakes the caller in the ordinary way.
    uint64_t flags = SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP;
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SET_FLAGS, flags);
    // The thread works through this, so the notifier and the GpioChardev must live as long as it
    // runs; the destructor does not stop it.
    thread_ = std::thread([this] { serve(); });
    // The name has to be set before detach(), after which native_handle() no longer names the
    // thread.
    pthread_setname_np(thread_.native_handle(), "board-chardev");
    thread_.detach();
}

ChardevNotifier::~ChardevNotifier() = default;

void ChardevNotifier::serve() {
    for (;;) {
        // Closed descriptors first: a program that closed a request before another asks for
        // its lines has freed them, as the kernel's release would have.
        std::vector<int> ends = chardev_.watched_descriptors();
        // Built anew each round, since answering a request can change what the chardev watches.
        // Slot 0 is the listener and the rest are the watched descriptors.
        std::vector<pollfd> fds;
        fds.push_back({listener_, POLLIN, 0});
        for (int end : ends) {
            // No events are asked for: poll reports POLLERR and POLLHUP regardless.
            fds.push_back({end, 0, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLERR | POLLHUP)) != 0) {
                chardev_.closed(fds[i].fd);
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            // One notification per round, so that descriptors closed in the meantime are handled
            // before the next request.
            answer_one();
        } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;  // no process is left under the filter
        }
    }
}

void ChardevNotifier::answer_one() {
    seccomp_notif_sizes sizes{};
    if (seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        return;
    }
    // The running kernel's structures may be larger or smaller than those of the headers, so the
    // larger size is taken. The vector's zeroes matter too: SECCOMP_IOCTL_NOTIF_RECV refuses a
    // buffer that is not zeroed, and an untouched response means error 0, value 0 and no flags.
    std::vector<unsigned char> notification_space(
        std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> response_space(
        std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* notification = reinterpret_cast<seccomp_notif*>(notification_space.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_space.data());
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, notification) != 0) {
        return;  // the caller is gone already (ENOENT), or a signal came
    }
    response->id = notification->id;
    const pid_t caller = static_cast<pid_t>(notification->pid);
    const int fd = static_cast<int>(notification->data.args[0]);
    const auto request = static_cast<uint32_t>(notification->data.args[1]);
    const uint64_t argument = notification->data.args[2];

    char link[256];
    std::string fd_path = "/proc/" + std::to_string(caller) + "/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL, so the string is built from the returned length. On
    // failure target stays as constructed.
    ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
    GpioChardev::Target target;
    if (n > 0) {
        target = chardev_.target_of(std::string(link, static_cast<size_t>(n)));
    }
    // Still the same call of the same process: the pid and descriptor named what we read.
    uint64_t id = notification->id;
    // The check must follow the readlink: a caller that died earlier could have had its pid
    // reused, and the link would be another process's. When the id is no longer valid nobody waits
    // for an answer, so none is sent.
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
        return;
    }
    if (target.kind == GpioChardev::Target::Kind::kNone) {
        // Not the board's: the kernel answers it (ENOTTY for /dev/full, say).
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
        CallerMemory memory(caller);
        // Puts a board descriptor into the caller and returns its number there, or a negative
        // errno. With replace 7 it takes the place of the caller's descriptor 7; with a negative
        // replace the kernel picks a free number. It works only while the notification is
        // unanswered, hence before the send below.
        auto install = [this, id](int board_fd, int replace) {
            seccomp_notif_addfd add{};
            add.id = id;
            add.srcfd = static_cast<uint32_t>(board_fd);
            add.newfd_flags = O_CLOEXEC;
            if (replace >= 0) {
                add.flags = SECCOMP_ADDFD_FLAG_SETFD;
                add.newfd = static_cast<uint32_t>(replace);
            }
            int given = ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
            return given < 0 ? -errno : given;
        };
        int result = chardev_.ioctl(target, fd, request, argument, memory, install);
        // A result of -22 makes the caller's ioctl return -1 with errno EINVAL; a result of 3
        // makes it return 3.
        if (result < 0) {
            response->error = result;
        } else {
            response->val = result;
        }
    }
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, response);
}

}  // namespace simboard
