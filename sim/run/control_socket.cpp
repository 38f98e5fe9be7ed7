// SPDX-License-Identifier: MIT
#include "control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "board/board.h"
#include "board/control.h"
#include "board/fuse_fs.h"

namespace simboard {
namespace {

// Clients served at once; one more is told so and let go.
constexpr int kMaxConnections = 32;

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

// Answers one client's commands, one a line, until it closes or sends a line too long.
void serve_client(Board& board, FuseServer& server, int connection) {
    ControlLines lines;
    bool open = true;
    auto answer = [&](std::string_view command) {
        std::string text = board.control(command) + "\n";
        server.invalidate();
        open = open && send_all(connection, text);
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
        if (!lines.feed(std::string_view(chunk, static_cast<size_t>(n)), answer)) {
            send_all(connection, std::string("error: ") + ControlLines::kTooLong + "\n");
            break;
        }
    }
    ::close(connection);
}

// Takes clients as they come, each served on a thread of its own, so that one that is slow
// or idle holds up no other.
void serve_clients(Board& board, FuseServer& server, int listener) {
    auto served = std::make_shared<std::atomic<int>>(0);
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
        if (served->fetch_add(1) >= kMaxConnections) {
            served->fetch_sub(1);
            send_all(connection, "error: too many control connections\n");
            ::close(connection);
            continue;
        }
        std::thread([&board, &server, connection, served] {
            serve_client(board, server, connection);
            served->fetch_sub(1);
        }).detach();
    }
}

}  // namespace

int listen_control(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = "control socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked above
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket left by a board that was killed gives way; any other file stays.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(path.c_str());
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

void serve_control(int listener, Board& board, FuseServer& server) {
    std::thread([&board, &server, listener] { serve_clients(board, server, listener); }).detach();
}

}  // namespace simboard
