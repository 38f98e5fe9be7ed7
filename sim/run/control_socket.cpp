// SPDX-License-Identifier: MIT
#include "control_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "board/board.h"
#include "board/fuse_fs.h"

namespace simboard {
namespace {

// Answers control commands, one per line, on a Unix socket.
void serve_control(Board& board, FuseServer& server, int listener) {
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        std::string pending;
        char chunk[512];
        for (;;) {
            ssize_t n = ::read(connection, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            pending.append(chunk, static_cast<size_t>(n));
            size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::string answer = board.control(command) + "\n";
                server.invalidate();
                if (::write(connection, answer.data(), answer.size()) < 0) {
                    break;
                }
            }
        }
        ::close(connection);
    }
}

int listen_at(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = "control socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked above
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 8) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace

bool start_control_socket(const std::string& path, Board& board, FuseServer& server,
                          std::string& error) {
    int listener = listen_at(path, error);
    if (listener < 0) {
        return false;
    }
    std::thread([&board, &server, listener] { serve_control(board, server, listener); }).detach();
    return true;
}

}  // namespace simboard
