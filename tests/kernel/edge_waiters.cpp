// SPDX-License-Identifier: MIT
// edge_waiters: several programs' waits on one line's value file, woken by edges that another
// program drives, each wait's answer printed in a fixed order so that two kernels' runs can be
// compared line by line.
//
//   edge_waiters LINE WAITERS KIND TIMEOUT_MS LEVEL...
//
// Each of WAITERS threads opens /sys/class/gpio/gpioLINE/value, reads it once from offset 0
// (a descriptor that has not read reports an event at once) and, for each LEVEL in turn, waits
// on it while the main thread drives the line's input to LEVEL by running "$KC_DRIVE LINE
// LEVEL". KIND is the wait: poll, select, epoll (level-triggered, EPOLLPRI), epollet
// (EPOLLET) or oneshot (EPOLLONESHOT, re-armed with EPOLL_CTL_MOD after each read). After
// each wait a waiter waits again at once without reading ("again"), then reads from offset 0
// and waits once more ("after read"). A level of "-" drives nothing: the wait then shows
// what a quiet line answers; "unexport" unexports the line while the waiters wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Kind { kPoll, kSelect, kEpoll, kEpollEt, kOneshot };

std::string errno_text(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

std::string events_text(unsigned events) {
    static constexpr std::pair<unsigned, const char*> kNames[] = {
        {POLLIN, "IN"}, {POLLPRI, "PRI"}, {POLLOUT, "OUT"}, {POLLERR, "ERR"}, {POLLHUP, "HUP"}};
    std::string text;
    for (const auto& [bit, word] : kNames) {
        if ((events & bit) != 0) {
            text += (text.empty() ? "" : "|") + std::string(word);
        }
    }
    return text.empty() ? "none" : text;
}

class Waiter {
  public:
    Waiter(const std::string& path, Kind kind) : kind_(kind) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            opened_ = "open " + errno_text(errno);
            return;
        }
        opened_ = "open ok, first read " + read_text();
        if (kind_ == Kind::kEpoll || kind_ == Kind::kEpollEt || kind_ == Kind::kOneshot) {
            epoll_ = epoll_create1(EPOLL_CLOEXEC);
            epoll_event wanted{};
            wanted.events = armed_events();
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &wanted) < 0) {
                opened_ += ", epoll_ctl " + errno_text(errno);
            }
        }
    }
    ~Waiter() {
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    const std::string& opened() const { return opened_; }

    // One wait of at most timeout_ms; its answer as text.
    std::string wait(int timeout_ms) {
        if (fd_ < 0) {
            return "no descriptor";
        }
        // A signal can end a wait early (the drive's shell ending, say): it is taken up again
        // for the time left, as clients do.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::string answer = wait_once(static_cast<int>(std::max<int64_t>(0, left.count())));
            if (answer != "EINTR") {
                return answer;
            }
        }
    }

    // A read from offset 0, as clients read after an edge; a one-shot watch is armed again.
    // The lseek's own answer is another probe's (a held descriptor's lseek).
    std::string reread() {
        if (fd_ < 0) {
            return "no descriptor";
        }
        ::lseek(fd_, 0, SEEK_SET);
        std::string text = read_text();
        if (kind_ == Kind::kOneshot) {
            epoll_event wanted{};
            wanted.events = armed_events();
            if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &wanted) < 0) {
                text += ", epoll_ctl " + errno_text(errno);
            }
        }
        return text;
    }

  private:
    std::string wait_once(int timeout_ms) {
        switch (kind_) {
            case Kind::kPoll: {
                pollfd watched{fd_, POLLPRI | POLLERR, 0};
                int rc = ::poll(&watched, 1, timeout_ms);
                return rc < 0   ? errno_text(errno)
                       : rc > 0 ? "1 " + events_text(static_cast<unsigned>(watched.revents))
                                : "0";
            }
            case Kind::kSelect: {
                fd_set exceptional;
                FD_ZERO(&exceptional);
                FD_SET(fd_, &exceptional);
                timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
                int rc = ::select(fd_ + 1, nullptr, nullptr, &exceptional, &timeout);
                return rc < 0 ? errno_text(errno)
                              : std::to_string(rc) + (FD_ISSET(fd_, &exceptional) ? " except" : "");
            }
            default: {
                epoll_event got{};
                int rc = epoll_wait(epoll_, &got, 1, timeout_ms);
                return rc < 0 ? errno_text(errno)
                              : std::to_string(rc) + (rc > 0 ? " " + events_text(got.events) : "");
            }
        }
    }

    unsigned armed_events() const {
        unsigned events = EPOLLPRI;
        if (kind_ == Kind::kEpollEt) {
            events |= EPOLLET;
        } else if (kind_ == Kind::kOneshot) {
            events |= EPOLLONESHOT;
        }
        return events;
    }

    std::string read_text() {
        char buffer[16];
        ssize_t n = ::read(fd_, buffer, sizeof(buffer));
        if (n < 0) {
            return errno_text(errno);
        }
        std::string text(buffer, static_cast<size_t>(n));
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n')) {
            text.replace(at, 1, "\\n");
        }
        return "'" + text + "'";
    }

    Kind kind_;
    int fd_ = -1;
    int epoll_ = -1;
    std::string opened_;
};

bool kind_named(const std::string& name, Kind& kind) {
    static constexpr std::pair<const char*, Kind> kKinds[] = {{"poll", Kind::kPoll},
                                                              {"select", Kind::kSelect},
                                                              {"epoll", Kind::kEpoll},
                                                              {"epollet", Kind::kEpollEt},
                                                              {"oneshot", Kind::kOneshot}};
    for (const auto& [text, value] : kKinds) {
        if (name == text) {
            kind = value;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Kind kind{};
    if (argc < 6 || !kind_named(argv[3], kind)) {
        std::fprintf(stderr,
                     "usage: edge_waiters LINE WAITERS poll|select|epoll|epollet|oneshot "
                     "TIMEOUT_MS LEVEL...\n");
        return 2;
    }
    const std::string line = argv[1];
    const int count = std::atoi(argv[2]);
    const int timeout_ms = std::atoi(argv[4]);
    const char* drive = std::getenv("KC_DRIVE");
    if (count < 1 || count > 16 || drive == nullptr) {
        std::fprintf(stderr, "edge_waiters: 1 to 16 waiters, and KC_DRIVE set\n");
        return 2;
    }
    const std::string path = "/sys/class/gpio/gpio" + line + "/value";
    std::vector<std::string> levels(argv + 5, argv + argc);

    std::vector<std::unique_ptr<Waiter>> waiters;
    waiters.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        waiters.push_back(std::make_unique<Waiter>(path, kind));
        std::printf("waiter %d: %s\n", i, waiters.back()->opened().c_str());
    }
    // answers[level][waiter]: the three answers of one round.
    std::vector<std::vector<std::string>> answers(levels.size(), std::vector<std::string>(count));
    std::barrier round(count + 1);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            for (size_t l = 0; l < levels.size(); ++l) {
                round.arrive_and_wait();
                std::string& answer = answers[l][i];
                answer = "wait " + waiters[i]->wait(timeout_ms);
                answer += "; again " + waiters[i]->wait(0);
                answer += "; read " + waiters[i]->reread();
                answer += "; after read " + waiters[i]->wait(0);
                round.arrive_and_wait();
            }
        });
    }
    for (size_t l = 0; l < levels.size(); ++l) {
        round.arrive_and_wait();
        // The waiters are in their waits well before the edge comes.
        ::usleep(200000);
        if (levels[l] == "unexport") {
            std::string command = "echo " + line + " > /sys/class/gpio/unexport";
            if (std::system(command.c_str()) != 0) {
                std::printf("unexport: failed\n");
            }
        } else if (levels[l] != "-") {
            std::string command = std::string(drive) + " " + line + " " + levels[l];
            if (std::system(command.c_str()) != 0) {
                std::printf("drive %s: failed\n", levels[l].c_str());
            }
        }
        round.arrive_and_wait();
        for (int i = 0; i < count; ++i) {
            std::printf("level %s: waiter %d: %s\n", levels[l].c_str(), i, answers[l][i].c_str());
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}
