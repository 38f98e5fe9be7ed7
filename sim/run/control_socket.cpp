// SPDX-License-Identifier: MIT
#include "control_socket.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "board/board.h"
#include "board/control.h"
#include "board/fuse_fs.h"
#include "leftovers.h"

namespace simboard {
namespace {

using std::chrono::steady_clock;

// Clients served at once. One more takes the place of the one idle longest, if that one has
// been idle a while; else it is told so and let go.
constexpr size_t kMaxConnections = 32;
constexpr auto kIdleBeforeGivingWay = std::chrono::seconds(5);
// How long a client that sent a line too long may go on sending before it is let go: its
// bytes are read and dropped meanwhile, so that it gets the answer rather than a reset.
constexpr auto kDrainLimit = std::chrono::seconds(5);

bool send_all(int connection, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The clients being served, each with the time it last sent something.
class Clients {
  public:
    struct Client {
        int connection;
        steady_clock::time_point last_heard;
        bool answering = false;  // a command of it is being carried out
    };
    using Handle = std::list<Client>::iterator;

    // A place for a new client; false when every place is taken by a client heard lately.
    bool admit(int connection, Handle& handle) {
        const std::lock_guard lock(mutex_);
        if (clients_.size() >= kMaxConnections && !make_room()) {
            return false;
        }
        handle = clients_.insert(clients_.end(), Client{connection, steady_clock::now()});
        return true;
    }
    // The client sent something; a command of it is now carried out, or not.
    void heard(Handle handle, bool answering) {
        const std::lock_guard lock(mutex_);
        handle->last_heard = steady_clock::now();
        handle->answering = answering;
    }
    // Its answer is ready: its idle time counts from here, before the answer goes out, so
    // that a client answered first is idle longer than one that came after it had its
    // answer, however late this thread runs again.
    void answered(Handle handle) {
        const std::lock_guard lock(mutex_);
        handle->last_heard = steady_clock::now();
    }
    // Its answer is sent (or the client is gone): it may be let go for another again.
    void done_answering(Handle handle) {
        const std::lock_guard lock(mutex_);
        handle->answering = false;
    }
    // The client has gone, or was let go for another (and no longer holds a place).
    void leave(Handle handle) {
        const std::lock_guard lock(mutex_);
        (handle->connection < 0 ? given_way_ : clients_).erase(handle);
    }

  private:
    // Lets the client idle longest go, if it has been idle a while: told so, and its
    // connection shut so that its thread ends. Its place is the newcomer's at once.
    bool make_room() {
        Handle idlest = clients_.end();
        for (Handle client = clients_.begin(); client != clients_.end(); ++client) {
            if (client->connection >= 0 && !client->answering &&
                (idlest == clients_.end() || client->last_heard < idlest->last_heard)) {
                idlest = client;
            }
        }
        if (idlest == clients_.end() ||
            steady_clock::now() - idlest->last_heard < kIdleBeforeGivingWay) {
            return false;
        }
        // Without waiting: a client that reads nothing must not hold up the one coming in.
        constexpr std::string_view kGivingWay =
            "error: idle control connection closed for another client\n";
        (void)!::send(idlest->connection, kGivingWay.data(), kGivingWay.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(idlest->connection, SHUT_RDWR);
        idlest->connection = -1;  // no longer counted, nor to be let go again
        given_way_.splice(given_way_.end(), clients_, idlest);
        return true;
    }

    std::mutex mutex_;
    std::list<Client> clients_;
    std::list<Client> given_way_;  // let go, their threads still ending
};

// After a line too long: reads and drops what the client still sends, for a while, so that
// its sending ends and it reads the answer, instead of the reset a close with unread bytes
// gives it.
void drain(int connection) {
    ::shutdown(connection, SHUT_WR);
    const timeval pause{0, 200000};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    const auto until = steady_clock::now() + kDrainLimit;
    char chunk[65536];
    while (steady_clock::now() < until) {
        ssize_t n = ::read(connection, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
    }
}

// Answers one client's commands, one a line, until it closes or sends a line too long.
void serve_client(Board& board, FuseServer& server, Clients& clients, Clients::Handle handle,
                  int connection) {
    ControlLines lines;
    bool open = true;
    auto answer = [&](std::string_view command) {
        clients.heard(handle, true);
        std::string text = board.control(command) + "\n";
        server.invalidate();
        clients.answered(handle);
        open = open && send_all(connection, text);
        clients.done_answering(handle);
    };
    char chunk[4096];
    while (open) {
        ssize_t n = ::read(connection, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        clients.heard(handle, false);
        if (!lines.feed(std::string_view(chunk, static_cast<size_t>(n)), answer)) {
            if (send_all(connection, std::string("error: ") + ControlLines::kTooLong + "\n")) {
                drain(connection);
            }
            break;
        }
    }
    clients.leave(handle);
    ::close(connection);
}

// Takes clients as they come, each served on a thread of its own, so that one that is slow
// or idle holds up no other.
void serve_clients(Board& board, FuseServer& server, int listener) {
    auto clients = std::make_shared<Clients>();
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            }
            return;
        }
        Clients::Handle handle;
        if (!clients->admit(connection, handle)) {
            send_all(connection, "error: too many control connections\n");
            ::close(connection);
            continue;
        }
        std::thread([&board, &server, clients, handle, connection] {
            serve_client(board, server, *clients, handle, connection);
        }).detach();
    }
}

// Whether a board listens at path: a socket there that takes a connection.
bool is_served(const sockaddr_un& address) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool served =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        errno != ECONNREFUSED;
    ::close(probe);
    return served;
}

// A name in the socket's directory that no other run makes: this process's id and 64 random
// bits.
std::string making_name() {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(steady_clock::now().time_since_epoch().count());
    }
    char name[64];
    std::snprintf(name, sizeof name, ".simboard-%d-%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(bits));
    return name;
}

// Links the socket made at `making` to `name` in the same folder, where a socket left by a
// board that was killed gives way; one that a board serves (in_use) and any other file stay.
// 0, or the error number.
int place_socket(int folder, const std::string& making, const std::string& name,
                 const sockaddr_un& address, bool& in_use) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (linkat(folder, making.c_str(), folder, name.c_str(), 0) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
        struct stat there {};
        if (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile
        }
        // Any other file refused as binding at it would refuse it.
        if (!S_ISSOCK(there.st_mode)) {
            return EADDRINUSE;
        }
        if (is_served(address)) {
            in_use = true;
            return EADDRINUSE;
        }
        unlinkat(folder, name.c_str(), 0);
    }
    return EADDRINUSE;
}

}  // namespace

int listen_control(const std::string& path, mode_t mode, Leftovers& leftovers, std::string& error,
                   bool& in_use) {
    in_use = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = "control socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked above
    auto fail = [&](int number) {
        error = "cannot listen on " + path + ": " + std::strerror(number);
        return -1;
    };
    const std::filesystem::path where(path);
    const std::string directory = where.parent_path().string();
    const int folder = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return fail(errno);
    }
    // Made under a name of its own in the same directory, given its mode there, and linked at
    // its path only once the watchdog knows both names: simboard killed at any moment leaves
    // neither, and nobody connects before the mode is set.
    const std::string making = making_name();
    leftovers.add(directory + "/" + making);
    sockaddr_un making_address{};
    making_address.sun_family = AF_UNIX;
    std::snprintf(making_address.sun_path, sizeof(making_address.sun_path), "/proc/self/fd/%d/%s",
                  folder, making.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Made for this user alone whatever the umask says, then given the mode asked for: who
    // may connect may drive the board.
    const mode_t umask_before = umask(0177);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&making_address),
                                         sizeof(making_address)) == 0;
    umask(umask_before);
    struct stat identity {};
    int failure = 0;
    if (!bound || (mode != 0600 && fchmodat(folder, making.c_str(), mode, 0) != 0) ||
        listen(fd, SOMAXCONN) != 0 ||
        fstatat(folder, making.c_str(), &identity, AT_SYMLINK_NOFOLLOW) != 0) {
        failure = errno;
    } else {
        leftovers.add(path, identity);
        failure = place_socket(folder, making, where.filename().string(), address, in_use);
    }
    if (bound) {
        unlinkat(folder, making.c_str(), 0);
    }
    ::close(folder);
    if (failure != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (in_use) {
            error = "cannot listen on " + path + ": another board is serving it";
            return -1;
        }
        return fail(failure);
    }
    return fd;
}

void serve_control(int listener, Board& board, FuseServer& server) {
    std::thread([&board, &server, listener] { serve_clients(board, server, listener); }).detach();
}

}  // namespace simboard
