// SPDX-License-Identifier: MIT
// The GPIO character device, /dev/gpiochipN, as gpiolib-cdev.c answers it: the uAPI v2 and
// v1 ioctls of a chip (chip info, line info and its watches, line requests) and of a line
// request's descriptor (values, configuration), and the events read from those descriptors.
// The lines are the Board's, reached through its public operations. Each request's
// descriptor is a socket whose other end the board keeps: edge events (and, for a chip
// descriptor that watches line info, the changes) are written into it as they happen.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace simboard {

class Board;
class CallerMemory;
struct LineConfig;
struct LineEdge;

// The node of chip K of the scenario.
std::string chip_node_path(int chip);

class GpioChardev {
  public:
    explicit GpioChardev(Board& board);
    ~GpioChardev();
    GpioChardev(const GpioChardev&) = delete;
    GpioChardev& operator=(const GpioChardev&) = delete;

    // What one ioctl on a descriptor of the caller names.
    struct Target {
        enum class Kind { kNone, kChip, kRequest } kind = Kind::kNone;
        int chip = -1;        // kChip: the chip's index
        uint64_t handle = 0;  // kRequest: the request; kChip: its watch, when it has one
    };
    // The target of a descriptor whose /proc/PID/fd/N link reads `link`; kNone for a file
    // that is none of the board's (the kernel answers it then).
    Target target_of(const std::string& link);

    // The caller's way to install a descriptor of the board in itself (seccomp's ADDFD):
    // `replace` is the caller's descriptor to put it in place of, or -1 for a new one; the
    // caller's descriptor number or -errno.
    using InstallFd = std::function<int(int board_fd, int replace)>;

    // Answers one ioctl: its return value (>= 0) or -errno.
    int ioctl(const Target& target, int caller_fd, uint32_t request, uint64_t argument,
              CallerMemory& memory, const InstallFd& install);

    // The descriptors whose far end the board watches: each request's and watch's write end.
    std::vector<int> watched_descriptors();
    // A write end reported an error or a hang-up: the program closed its descriptor, so the
    // request is released (or the watch ends).
    void closed(int board_fd);

  private:
    struct Request;
    struct Watch;

    int chip_ioctl(int chip, uint64_t watch_id, int caller_fd, uint32_t request, uint64_t argument,
                   CallerMemory& memory, const InstallFd& install);
    int request_ioctl(uint64_t id, uint32_t request, uint64_t argument, CallerMemory& memory);
    int get_line(int chip, uint64_t argument, CallerMemory& memory, const InstallFd& install);
    int get_linehandle(int chip, uint64_t argument, CallerMemory& memory, const InstallFd& install);
    int get_lineevent(int chip, uint64_t argument, CallerMemory& memory, const InstallFd& install);
    int watch(int chip, uint64_t watch_id, int caller_fd, bool v2, uint32_t request,
              uint64_t argument, CallerMemory& memory, const InstallFd& install);
    // A log entry for a request refused before the board saw it; -error.
    int refuse(const std::string& path, const char* request, int error);
    // Holds the lines for the request on the board and installs its descriptor in the caller
    // (its number in fd).
    int hold(const std::shared_ptr<Request>& held, const std::vector<LineConfig>& configs,
             const std::string& consumer, std::function<void(const LineEdge&)> on_edge,
             const InstallFd& install, int& fd);
    // Makes the descriptor pair, installs the program's end in the caller and keeps the
    // request.
    int start_request(std::shared_ptr<Request> request, const InstallFd& install, int& fd);
    void on_line_change(int chip, int offset, int change, int64_t t_ns, const void* info);

    bool make_pair(int fds[2]);

    Board& board_;
    int listener_ = -1;  // the board's end of every descriptor pair connects through it
    sockaddr_un listener_address_{};
    socklen_t listener_size_ = 0;
    std::mutex mutex_;  // the tables below; never held while calling the board
    std::map<uint64_t, std::shared_ptr<Request>> requests_;
    std::map<uint64_t, std::shared_ptr<Watch>> watches_;
    std::map<std::string, uint64_t> by_link_;  // "socket:[INODE]" -> request or watch id
    uint64_t next_id_ = 1;
};

}  // namespace simboard
