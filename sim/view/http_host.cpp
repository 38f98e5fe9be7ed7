// SPDX-License-Identifier: MIT
#include "http_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace simboard {
namespace {

using Clock = std::chrono::steady_clock;

// One thread gathers request heads from all connections without blocking on a single one, and a
// connection gets a worker thread only once its head is complete. The worker lets httplib answer
// one request through ConnectionStream, then closes the socket or hands it back, with any bytes
// read ahead, for the next request. Gate holds what both sides share: a mutex guards the returned
// connections and the worker count, and an eventfd wakes the gathering thread. listen_loopback
// comes before start; stop ends the gathering thread first and then waits for the workers.
constexpr auto kHeadTime = std::chrono::seconds(5);  // to send a whole request head
constexpr auto kBodyTime = std::chrono::seconds(5);  // to send the body after it
constexpr auto kIdleTime = std::chrono::seconds(5);  // a kept-alive connection between requests
constexpr auto kWriteTime = std::chrono::seconds(5);
constexpr size_t kMaxGathering = 256;  // connections whose head is not complete yet
constexpr int kMaxWorkers = 32;        // requests served at once, event streams included

// The cast cuts off fractions, so one is added: 2.7 ms left gives 3, and poll does not wake just
// short of the deadline and spin. A deadline well past gives 0, and the cap keeps the value within
// int.
int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

// Waits for the socket to be ready for `events` until the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    // The deadline is absolute, so a retry after a signal waits only for the time that is left.
    for (;;) {
        pollfd entry{fd, events, 0};
        int n = ::poll(&entry, 1, milliseconds_until(deadline));
        // An error or a hangup also counts as ready; the recv or send that follows reports it.
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

void close_socket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// An answer given at the door, before httplib sees the request; the connection ends with it.
void refuse(int fd, int status, std::string_view reason) {
    // The answer goes out in one non-blocking send whose result is ignored, so a client that does
    // not read cannot hold up the gathering thread. The descriptor is closed afterwards and must
    // not be used again by the caller.
    std::string body = std::string(reason) + "\n";
    std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_socket(fd);
}

// Header names are compared without regard to case. The sizes are compared first, which keeps
// std::equal within `b`, and the casts are needed because tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into the same characters, valid only as long as the buffer behind it; text made
// of blanks alone becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A connection: its socket, the bytes read from it and not yet taken, and its deadline.
struct Connection {
    int fd = -1;
    std::string buffer;
    // Set when the connection is accepted or handed back, and not moved when bytes arrive, so
    // sending slowly gains no time. It goes on running while a complete request waits for a
    // worker.
    Clock::time_point deadline;
};

enum class Head { kIncomplete, kComplete, kRefused };

// Whether the buffer holds a whole request head within bounds, with a body of known, bounded
// length; a refused request has had its answer and is closed.
Head examine(Connection& connection) {
    const std::string& text = connection.buffer;
    size_t end = text.find("\r\n\r\n");
    // Without an end, the head is refused as soon as the buffer reaches the limit. With one, only
    // the head and its blank line count, not body bytes that came along.
    if (end == std::string::npos ? text.size() >= HttpHost::kMaxHead
                                 : end + 4 > HttpHost::kMaxHead) {
        refuse(connection.fd, 431, "Request Header Fields Too Large");
        return Head::kRefused;
    }
    if (end == std::string::npos) {
        return Head::kIncomplete;
    }
    bool has_length = false;
    // Skips the request line. For "GET / HTTP/1.1" and no headers, `end` is 14 and line_start 16,
    // so the loop below does not run.
    size_t line_start = text.find("\r\n") + 2;
    // `end` is where the last header's own line break starts, so a header line can begin only
    // before end + 2.
    while (line_start < end + 2) {
        size_t line_end = text.find("\r\n", line_start);
        std::string_view line(text.data() + line_start, line_end - line_start);
        line_start = line_end + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;  // httplib answers a malformed line itself
        }
        std::string_view name = trimmed(line.substr(0, colon));
        std::string_view value = trimmed(line.substr(colon + 1));
        // Such a body does not state its size in advance, so it could not be held to kMaxBody
        // here.
        if (same_name(name, "Transfer-Encoding")) {
            refuse(connection.fd, 411, "Length Required");
            return Head::kRefused;
        }
        if (same_name(name, "Content-Length")) {
            // At most 12 digits always fit the conversion below, so stoull cannot throw.
            bool digits = !value.empty() && value.size() <= 12 &&
                          std::all_of(value.begin(), value.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
            // A second length is refused even when it repeats the first, which leaves one length
            // to check.
            if (!digits || has_length) {
                refuse(connection.fd, 400, "Bad Request");
                return Head::kRefused;
            }
            has_length = true;
            if (std::stoull(std::string(value)) > HttpHost::kMaxBody) {
                refuse(connection.fd, 413, "Payload Too Large");
                return Head::kRefused;
            }
        }
    }
    // Reached only after all header lines were seen, so a Transfer-Encoding after a Content-Length
    // is still found.
    return Head::kComplete;
}

// The stream httplib reads one request from and writes its answer to. It starts with the
// bytes the gatherer read and reads ahead in blocks, which are handed back with the connection.
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, std::string buffer, Clock::time_point read_deadline)
        : fd_(fd), buffer_(std::move(buffer)), read_deadline_(read_deadline) {}

    // Buffered bytes count as readable: the whole request may be in the buffer already while the
    // socket stays silent.
    bool is_readable() const override {
        return offset_ < buffer_.size() || wait_for(fd_, POLLIN, read_deadline_);
    }
    // Each wait for room gets a fresh kWriteTime, unlike reading, which has one deadline for the
    // request. An event stream can thus run for as long as its client keeps taking data.
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + kWriteTime); }

    // Asks the socket only when the buffer is used up, and waits only if nothing has arrived. The
    // peer's end of stream, an error and a missed deadline all return -1 and mark the stream as
    // failed.
    ssize_t read(char* ptr, size_t size) override {
        while (offset_ == buffer_.size()) {
            char block[4096];
            ssize_t n = ::recv(fd_, block, sizeof(block), MSG_DONTWAIT);
            if (n > 0) {
                buffer_.assign(block, static_cast<size_t>(n));
                offset_ = 0;
            } else if (n < 0 && (errno == EINTR ||
                                 (errno == EAGAIN && wait_for(fd_, POLLIN, read_deadline_)))) {
                continue;
            } else {
                failed_ = true;
                return -1;
            }
        }
        // May return fewer bytes than asked for; the caller comes back for the rest.
        size_t n = std::min(size, buffer_.size() - offset_);
        std::memcpy(ptr, buffer_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }

    // Sends all of `size` or fails; partial sends add up in `done`.
    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // for the whole process.
            ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 &&
                       (errno == EINTR ||
                        (errno == EAGAIN && wait_for(fd_, POLLOUT, Clock::now() + kWriteTime)))) {
                continue;
            } else {
                failed_ = true;
                return -1;
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

    bool failed() const { return failed_; }
    // Bytes of a following request that were read ahead. They are no longer in the socket, so they
    // must travel with the connection.
    std::string leftover() const { return buffer_.substr(offset_); }

  private:
    // `name` is getpeername or getsockname. When it fails, `ip` and `port` keep the caller's
    // values.
    void address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in where{};
        socklen_t size = sizeof(where);
        char text[INET_ADDRSTRLEN] = {};
        if (name(fd_, reinterpret_cast<sockaddr*>(&where), &size) == 0 &&
            inet_ntop(AF_INET, &where.sin_addr, text, sizeof(text)) != nullptr) {
            ip = text;
            port = ntohs(where.sin_port);
        }
    }

    // Borrowed: the stream does not close it, work() does or hands it on.
    int fd_;
    std::string buffer_;
    size_t offset_ = 0;
    Clock::time_point read_deadline_;
    bool failed_ = false;
};

}  // namespace

// A socket has one holder at a time: an entry in `gathering`, `ready` or `returned`, or the worker
// serving it. Whoever takes it out must close it or put it in the next place.
struct HttpHost::Gate {
    explicit Gate(HttpHost& owner) : host(owner) {}

    HttpHost& host;
    int listener = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    std::mutex mutex;  // guards what follows
    std::condition_variable idle;
    std::vector<Connection> returned;  // kept alive after a request, back for the next one
    // Counted up before a thread is started and down in its last locked step, so 0 means that no
    // worker will use this object again.
    int workers = 0;

    // Owned by the gathering thread.
    std::deque<Connection> gathering;
    std::deque<Connection> ready;  // complete requests waiting for a thread

    // Adds one to the eventfd's counter. Several calls before the gathering thread reads it merge
    // into a single wake-up.
    void notify() const {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof(one));
    }

    // Reads what has arrived; false when the connection ended or was refused.
    bool take_input(Connection& connection) {
        for (;;) {
            char block[4096];
            ssize_t n = ::recv(connection.fd, block, sizeof(block), MSG_DONTWAIT);
            if (n > 0) {
                connection.buffer.append(block, static_cast<size_t>(n));
                // Stops a fast sender from holding the loop and growing the buffer; examine() then
                // decides on what is there. The buffer can pass the limit by less than one block.
                if (connection.buffer.size() >= kMaxHead) {
                    return true;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return true;
            }
            // The peer has closed its side, or the socket has failed.
            close_socket(connection.fd);
            return false;
        }
    }

    // Puts a connection where its head says: on to a thread, back to gathering, or gone.
    void sort(Connection connection) {
        // A returned connection comes through here as well: a whole request left in its buffer
        // goes straight to `ready`, an empty buffer back to waiting.
        switch (examine(connection)) {
            case Head::kComplete:
                ready.push_back(std::move(connection));
                break;
            case Head::kIncomplete:
                gathering.push_back(std::move(connection));
                if (gathering.size() > kMaxGathering) {
                    close_socket(gathering.front().fd);  // the oldest gives way
                    gathering.pop_front();
                }
                break;
            case Head::kRefused:
                // The answer was sent and the socket closed in examine(), so the connection is
                // simply dropped.
                break;
        }
    }

    void dispatch() {
        std::lock_guard lock(mutex);
        // With kMaxWorkers busy, requests stay in `ready`; each finishing worker wakes the
        // gathering thread, which tries again.
        while (!ready.empty() && workers < kMaxWorkers) {
            ++workers;
            // The connection is moved into the thread's own state before pop_front removes the
            // emptied entry. The thread is detached, so stop() relies on `workers` and `idle`
            // instead of a join.
            std::thread([this, connection = std::move(ready.front())]() mutable {
                work(std::move(connection));
            }).detach();
            ready.pop_front();
        }
    }

    void work(Connection connection) {
        bool reuse = false;
        std::string leftover;
        {
            ConnectionStream stream(connection.fd, std::move(connection.buffer),
                                    Clock::now() + kBodyTime);
            bool closed = false;
            bool served = host.serve_request(stream, stopping, closed);
            // The socket is kept only if the request was served, neither side ended the
            // connection, no read or write failed and the host is not stopping.
            reuse = served && !closed && !stream.failed() && !stopping;
            if (reuse) {
                leftover = stream.leftover();
            }
        }
        if (!reuse) {
            close_socket(connection.fd);
        }
        // Nothing of this object is touched once the lock is let go: stop() may end it then.
        std::lock_guard lock(mutex);
        if (reuse) {
            // Handed back under the same lock that lowers the count, so once stop() sees 0 it also
            // finds this socket in `returned` and closes it.
            returned.push_back({connection.fd, std::move(leftover), Clock::now() + kIdleTime});
        }
        --workers;
        // The wake-up serves two ends: a returned connection to watch again, and a free place for
        // a request waiting in `ready`.
        notify();
        idle.notify_all();
    }

    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // The client gave up before it was accepted; others may still be queued.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;  // EAGAIN, or out of descriptors until one is closed
            }
            // The buffer is empty, so the connection joins `gathering` and is first read in the
            // next round.
            sort({fd, {}, Clock::now() + kHeadTime});
        }
    }

    // Each round takes back served connections, starts workers, sleeps until input, a wake-up or
    // the nearest deadline, then reads, expires and accepts.
    void run() {
        std::vector<pollfd> watched;
        while (!stopping) {
            {
                std::vector<Connection> back;
                {
                    std::lock_guard lock(mutex);
                    // The swap keeps the lock short; sorting may send a refusal and is done
                    // without it.
                    back.swap(returned);
                }
                for (Connection& connection : back) {
                    sort(std::move(connection));
                }
            }
            dispatch();
            watched.assign({{wake, POLLIN, 0}, {listener, POLLIN, 0}});
            Clock::time_point next = Clock::now() + std::chrono::seconds(60);
            for (const Connection& connection : gathering) {
                watched.push_back({connection.fd, POLLIN, 0});
                next = std::min(next, connection.deadline);
            }
            // These are not watched for input, as their heads are complete, but their deadlines
            // still have to end the sleep.
            for (const Connection& connection : ready) {
                next = std::min(next, connection.deadline);
            }
            int n = ::poll(watched.data(), watched.size(), milliseconds_until(next));
            if (n < 0 && errno != EINTR) {
                break;
            }
            if ((watched[0].revents & POLLIN) != 0) {
                // Reading sets the counter back to zero; otherwise poll would return at once from
                // then on.
                uint64_t count = 0;
                (void)!::read(wake, &count, sizeof(count));
            }
            // The connections present when poll was called, in the order they were watched.
            std::deque<Connection> earlier;
            // Entry i of `earlier` belongs to watched[i + 2], after the wake and listener entries.
            // sort() appends to `gathering`, so looping over that directly would break the match.
            earlier.swap(gathering);
            Clock::time_point now = Clock::now();
            for (size_t i = 0; i < earlier.size(); ++i) {
                Connection& connection = earlier[i];
                // Arrived input is looked at before the deadline. Errors and hangups set revents
                // too, and take_input closes the socket for those.
                if (watched[i + 2].revents != 0) {
                    if (take_input(connection)) {
                        sort(std::move(connection));
                    }
                } else if (now >= connection.deadline) {
                    close_socket(connection.fd);
                } else {
                    gathering.push_back(std::move(connection));
                }
            }
            std::erase_if(ready, [now](const Connection& connection) {
                if (now < connection.deadline) {
                    return false;
                }
                close_socket(connection.fd);
                return true;
            });
            // Accepting comes last because new connections have no entry in `watched` for this
            // round.
            if ((watched[1].revents & POLLIN) != 0) {
                accept_all();
            }
        }
        // Only the gathering thread's own sockets are closed here; `returned` is left to stop(),
        // as workers may still add to it.
        for (const Connection& connection : gathering) {
            close_socket(connection.fd);
        }
        for (const Connection& connection : ready) {
            close_socket(connection.fd);
        }
        gathering.clear();
        ready.clear();
    }
};

HttpHost::HttpHost() : gate_(std::make_unique<Gate>(*this)) {}

HttpHost::~HttpHost() {
    // Workers are detached and use this object, so it must not go away before they are done.
    stop();
}

int HttpHost::listen_loopback(int port, std::string& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // SO_REUSEADDR lets a port whose last connections linger in TIME_WAIT be taken again; on
    // Linux it never lets two listeners share one.
    int yes = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The chain stops at the first call that fails, so errno describes that one. getsockname
    // writes the bound address back, which gives the real port when 0 was asked for.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = "cannot listen on 127.0.0.1" + (port == 0 ? "" : ":" + std::to_string(port)) +
                ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    gate_->listener = fd;
    // httplib ends a streamed answer once this is no longer a socket.
    svr_sock_ = fd;
    return ntohs(address.sin_port);
}

void HttpHost::start() {
    // Made before the thread, which puts it in its first poll.
    gate_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    gate_->thread = std::thread([this] { gate_->run(); });
}

bool HttpHost::stopping() const {
    return gate_->stopping;
}

void HttpHost::stop() {
    Gate& gate = *gate_;
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (gate.stopping.exchange(true)) {
        return;
    }
    // Done before waiting for the workers, since one that serves an endless event stream would
    // otherwise not finish.
    svr_sock_ = INVALID_SOCKET;
    if (gate.thread.joinable()) {
        // Without this the thread could sleep in poll for up to a minute before it sees
        // `stopping`.
        gate.notify();
        gate.thread.join();
    }
    {
        std::unique_lock lock(gate.mutex);
        // The gathering thread has ended, so no worker can be added and the count only falls.
        gate.idle.wait(lock, [&] { return gate.workers == 0; });
        for (const Connection& connection : gate.returned) {
            close_socket(connection.fd);
        }
        gate.returned.clear();
    }
    if (gate.listener >= 0) {
        ::close(gate.listener);
    }
    // Closed last, because workers write to it until their final step.
    if (gate.wake >= 0) {
        ::close(gate.wake);
    }
}

// `last` is the host's stopping flag at the time of the call and tells httplib not to keep the
// connection alive; `closed` reports whether it has to end.
bool HttpHost::serve_request(httplib::Stream& stream, bool last, bool& closed) {
    return process_request(stream, last, closed, {});
}

}  // namespace simboard
