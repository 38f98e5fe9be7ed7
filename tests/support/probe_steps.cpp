// SPDX-License-Identifier: MIT
// sysprobe's steps: exact system calls on files, one result line each, for the board's own
// tests, run by the sysprobe program on a board or by a test on a board of its own process.
//
//   sysprobe STEP [, STEP ...]
//
// Steps act on one current descriptor:
//   open PATH MODE        MODE: r, w, rw, w+trunc, w+creat (O_CREAT|O_TRUNC, as fopen "w")
//   fopen PATH MODE       the C library's fopen; the stream is closed again at once
//   write TEXT            one write() of TEXT (escapes \n \t \\ \xHH; '' is the empty text)
//   pwrite OFFSET TEXT    one pwrite() at OFFSET
//   read COUNT            one read() of at most COUNT bytes
//   pread OFFSET COUNT    one pread()
//   lseek OFFSET          lseek(SEEK_SET)
//   ioctl REQUEST ARG     REQUEST by name (I2C_SLAVE, ...) or number; ARG a number
//   funcs                 I2C_FUNCS into an unsigned long, printed in hex
//   smbus RW CMD SIZE DATA  I2C_SMBUS: RW 0 write, 1 read; SIZE the transaction's number;
//                         DATA the union's first bytes (escapes as for write), or null for
//                         a null data pointer; prints the union's bytes that SIZE uses
//   rdwr MSG...           I2C_RDWR with these messages: wADDR:TEXT a write, rADDR:LEN a
//                         read, bADDR:LEN:EXTRA a read whose length comes first
//                         (I2C_M_RECV_LEN, the buffer's first byte EXTRA); no MSG: nmsgs 0;
//                         prints each read message's bytes
//   poll TIMEOUT_MS       poll() for POLLPRI|POLLERR; prints the count and the events
//   select TIMEOUT_MS     select() with the descriptor in the exception set
//   epoll TIMEOUT_MS      epoll_wait() for EPOLLPRI on an epoll set made at the first one
//   ppoll, pselect, epoll_pwait TIMEOUT_MS: the same through the calls with a signal mask
//   close
//   sleep SECONDS         one sleep()
//   usleep MICROSECONDS   one usleep(), as the product sleeps (the virtual clock takes it)
//   touch PATH            makes an empty file, so that another process knows we got here
//   stat PATH             lstat(): the type and mode in octal, the owner and group
//   chmod PATH MODE       chmod() with MODE in octal; chown PATH UID GID: lchown()
//   mkdir PATH, rmdir PATH, unlink PATH, symlink TARGET PATH, rename FROM TO
//   readlink PATH         the link's target
//   system TEXT           the C library's system() on the command TEXT (escapes as for
//                         write); prints the status word it returns
//   block SIGNAL          adds SIGINT or SIGQUIT to the blocked signals
//   unblock SIGNAL        takes it out of them again
//   ignore SIGNAL         sets it to be ignored
//   raise SIGNAL          sends it to this process
//   await PATH            waits, in real time, until PATH exists (at most a minute)
// Each step prints "STEP RESULT": the call's result, or its errno name ("open EACCES");
// reads print the bytes with the same escapes ("read 3 'in\n'").
#include "probe_steps.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    if (text == "''") {
        return out;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char c = text[++i];
        if (c == 'n') {
            out.push_back('\n');
        } else if (c == 't') {
            out.push_back('\t');
        } else if (c == 'x' && i + 2 < text.size() + 1) {
            out.push_back(
                static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escape(const char* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string result(long rc) {
    if (rc < 0) {
        const char* name = strerrorname_np(errno);
        return name != nullptr ? name : std::to_string(errno);
    }
    return std::to_string(rc);
}

unsigned long request_number(const std::string& name) {
    static constexpr std::pair<const char*, unsigned long> kRequests[] = {
        {"I2C_RETRIES", I2C_RETRIES}, {"I2C_TIMEOUT", I2C_TIMEOUT},
        {"I2C_SLAVE", I2C_SLAVE},     {"I2C_TENBIT", I2C_TENBIT},
        {"I2C_FUNCS", I2C_FUNCS},     {"I2C_SLAVE_FORCE", I2C_SLAVE_FORCE},
        {"I2C_RDWR", I2C_RDWR},       {"I2C_PEC", I2C_PEC},
        {"I2C_SMBUS", I2C_SMBUS},
    };
    for (const auto& [text, number] : kRequests) {
        if (name == text) {
            return number;
        }
    }
    return std::strtoul(name.c_str(), nullptr, 0);
}

std::string poll_events(int events) {
    static constexpr std::pair<int, const char*> kNames[] = {{POLLIN, "IN"},   {POLLPRI, "PRI"},
                                                             {POLLOUT, "OUT"}, {POLLERR, "ERR"},
                                                             {POLLHUP, "HUP"}, {POLLNVAL, "NVAL"}};
    std::string text;
    for (const auto& [bit, word] : kNames) {
        if ((events & bit) != 0) {
            text += (text.empty() ? "" : "|") + std::string(word);
        }
    }
    return text;
}

// The bytes of an SMBus data union that a transaction of this size carries.
size_t smbus_bytes(unsigned size, const i2c_smbus_data& data) {
    switch (size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            return 1;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            return 2;
        default:
            return std::min<size_t>(data.block[0] + 1u, sizeof(data.block));
    }
}

std::string smbus_step(int fd, const std::vector<std::string>& step) {
    i2c_smbus_data data{};
    bool null_data = step.at(4) == "null";
    if (!null_data) {
        std::string bytes = unescape(step.at(4));
        std::memcpy(&data, bytes.data(), std::min(bytes.size(), sizeof(data)));
    }
    i2c_smbus_ioctl_data request{};
    request.read_write = static_cast<uint8_t>(std::strtoul(step.at(1).c_str(), nullptr, 0));
    request.command = static_cast<uint8_t>(std::strtoul(step.at(2).c_str(), nullptr, 0));
    request.size = static_cast<uint32_t>(std::strtoul(step.at(3).c_str(), nullptr, 0));
    request.data = null_data ? nullptr : &data;
    int rc = ::ioctl(fd, I2C_SMBUS, &request);
    std::string line = result(rc);
    if (rc >= 0 && !null_data) {
        line += " '" +
                escape(reinterpret_cast<const char*>(&data), smbus_bytes(request.size, data)) + "'";
    }
    return line;
}

std::string rdwr_step(int fd, const std::vector<std::string>& step) {
    std::vector<i2c_msg> messages;
    std::vector<std::string> buffers;
    buffers.reserve(step.size());
    for (size_t i = 1; i < step.size(); ++i) {
        const std::string& described = step[i];
        char kind = described.at(0);
        size_t colon = described.find(':');
        i2c_msg message{};
        message.addr =
            static_cast<uint16_t>(std::strtoul(described.substr(1, colon - 1).c_str(), nullptr, 0));
        std::string rest = described.substr(colon + 1);
        if (kind == 'w') {
            buffers.push_back(unescape(rest));
        } else {
            buffers.emplace_back(std::strtoul(rest.c_str(), nullptr, 0), '\0');
            message.flags = I2C_M_RD;
            if (kind == 'b') {
                message.flags |= I2C_M_RECV_LEN;
                buffers.back().at(0) = static_cast<char>(
                    std::strtoul(rest.substr(rest.find(':') + 1).c_str(), nullptr, 0));
            }
        }
        message.len = static_cast<uint16_t>(buffers.back().size());
        message.buf = reinterpret_cast<uint8_t*>(buffers.back().data());
        messages.push_back(message);
    }
    i2c_msg none{};
    i2c_rdwr_ioctl_data request{messages.empty() ? &none : messages.data(),
                                static_cast<uint32_t>(messages.size())};
    int rc = ::ioctl(fd, I2C_RDWR, &request);
    std::string line = result(rc);
    for (const i2c_msg& message : rc >= 0 ? messages : std::vector<i2c_msg>{}) {
        if ((message.flags & I2C_M_RD) != 0) {
            line += " '" + escape(reinterpret_cast<const char*>(message.buf), message.len) + "'";
        }
    }
    return line;
}

int signal_named(const std::string& name) {
    if (name == "SIGINT") {
        return SIGINT;
    }
    if (name == "SIGQUIT") {
        return SIGQUIT;
    }
    return -1;
}

int open_flags(const std::string& mode) {
    if (mode == "r") {
        return O_RDONLY;
    }
    if (mode == "w") {
        return O_WRONLY;
    }
    if (mode == "rw") {
        return O_RDWR;
    }
    if (mode == "w+trunc") {
        return O_WRONLY | O_TRUNC;
    }
    if (mode == "w+creat") {
        return O_WRONLY | O_CREAT | O_TRUNC;
    }
    return -1;
}

}  // namespace

namespace test_support {

std::vector<std::vector<std::string>> probe_steps(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> steps(1);
    for (const std::string& word : words) {
        if (word == ",") {
            steps.emplace_back();
        } else {
            steps.back().push_back(word);
        }
    }
    std::erase_if(steps, [](const std::vector<std::string>& step) { return step.empty(); });
    return steps;
}

int run_probe_steps(const std::vector<std::string>& words, const ProbePaths& path_of,
                    std::string& out, std::string& err, std::vector<int>& opened) {
    int fd = -1;
    int epoll_fd = -1;
    for (const auto& step : probe_steps(words)) {
        const std::string& name = step[0];
        bool missing = false;
        auto arg = [&](size_t i) -> const std::string& {
            static const std::string kNone;
            if (i >= step.size()) {
                missing = true;
                return kNone;
            }
            return step[i];
        };
        auto path = [&](size_t i) { return path_of(arg(i)); };
        std::string line = name + " ";
        if (name == "open") {
            int flags = missing ? 0 : open_flags(arg(2));
            if (!missing && flags < 0) {
                err += "sysprobe: unknown open mode '" + arg(2) + "'\n";
                return 2;
            }
            int rc = missing ? -1 : ::open(path(1).c_str(), flags | O_CLOEXEC, 0644);
            line += rc < 0 ? result(rc) : "ok";
            if (rc >= 0) {
                fd = rc;
                opened.push_back(rc);
            }
        } else if (name == "fopen") {
            FILE* stream = std::fopen(path(1).c_str(), arg(2).c_str());
            line += stream == nullptr ? result(-1) : "ok";
            if (stream != nullptr) {
                std::fclose(stream);
            }
        } else if (name == "write") {
            std::string text = unescape(arg(1));
            line += result(::write(fd, text.data(), text.size()));
        } else if (name == "pwrite") {
            std::string text = unescape(arg(2));
            line += result(::pwrite(fd, text.data(), text.size(), std::atol(arg(1).c_str())));
        } else if (name == "read" || name == "pread") {
            size_t count = std::strtoul(arg(name == "read" ? 1 : 2).c_str(), nullptr, 0);
            std::vector<char> buffer(count + 1);
            ssize_t n = name == "read"
                            ? ::read(fd, buffer.data(), count)
                            : ::pread(fd, buffer.data(), count, std::atol(arg(1).c_str()));
            line += result(n);
            if (n >= 0) {
                line += " '" + escape(buffer.data(), static_cast<size_t>(n)) + "'";
            }
        } else if (name == "lseek") {
            line += result(::lseek(fd, std::atol(arg(1).c_str()), SEEK_SET));
        } else if (name == "ioctl") {
            line += result(
                ::ioctl(fd, request_number(arg(1)), std::strtoul(arg(2).c_str(), nullptr, 0)));
        } else if (name == "funcs") {
            unsigned long functionality = 0;
            int rc = ::ioctl(fd, I2C_FUNCS, &functionality);
            char hex[32];
            std::snprintf(hex, sizeof(hex), "0x%08lx", functionality);
            line += rc < 0 ? result(rc) : hex;
        } else if (name == "smbus") {
            arg(4);
            line += smbus_step(fd, step);
        } else if (name == "rdwr") {
            line += rdwr_step(fd, step);
        } else if (name == "poll" || name == "ppoll") {
            pollfd watched{fd, POLLPRI | POLLERR, 0};
            int ms = std::atoi(arg(1).c_str());
            timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
            int rc =
                name == "poll" ? ::poll(&watched, 1, ms) : ::ppoll(&watched, 1, &timeout, nullptr);
            line += result(rc);
            if (rc > 0) {
                line += " " + poll_events(watched.revents);
            }
        } else if (name == "select" || name == "pselect") {
            fd_set exceptional;
            FD_ZERO(&exceptional);
            FD_SET(fd, &exceptional);
            long ms = std::atol(arg(1).c_str());
            timeval timeout{ms / 1000, (ms % 1000) * 1000};
            timespec precise{ms / 1000, (ms % 1000) * 1000000L};
            int rc = name == "select"
                         ? ::select(fd + 1, nullptr, nullptr, &exceptional, &timeout)
                         : ::pselect(fd + 1, nullptr, nullptr, &exceptional, &precise, nullptr);
            line += result(rc);
            if (rc > 0 && FD_ISSET(fd, &exceptional)) {
                line += " except";
            }
        } else if (name == "epoll" || name == "epoll_pwait") {
            if (epoll_fd < 0) {
                epoll_fd = epoll_create1(EPOLL_CLOEXEC);
                opened.push_back(epoll_fd);
                epoll_event wanted{};
                wanted.events = EPOLLPRI;
                epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &wanted);
            }
            epoll_event got{};
            int ms = std::atoi(arg(1).c_str());
            int rc = name == "epoll" ? epoll_wait(epoll_fd, &got, 1, ms)
                                     : epoll_pwait(epoll_fd, &got, 1, ms, nullptr);
            line += result(rc);
            if (rc > 0) {
                line += " " + poll_events(static_cast<int>(got.events));
            }
        } else if (name == "system") {
            line += std::to_string(std::system(unescape(arg(1)).c_str()));
        } else if (name == "await") {
            // poll's timeout stays on real time under the virtual clock.
            int waited_ms = 0;
            while (::access(path(1).c_str(), F_OK) != 0 && waited_ms < 60000) {
                ::poll(nullptr, 0, 5);
                waited_ms += 5;
            }
            line += result(::access(path(1).c_str(), F_OK));
        } else if (name == "block" || name == "unblock" || name == "ignore" || name == "raise") {
            const int signal_number = signal_named(arg(1));
            if (signal_number < 0) {
                err += "sysprobe: unknown signal '" + arg(1) + "'\n";
                return 2;
            }
            if (name == "block" || name == "unblock") {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, signal_number);
                line +=
                    result(sigprocmask(name == "block" ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr));
            } else if (name == "ignore") {
                line += result(std::signal(signal_number, SIG_IGN) == SIG_ERR ? -1 : 0);
            } else {
                line += result(::raise(signal_number));
            }
        } else if (name == "touch") {
            int made = ::open(path(1).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            line += result(made < 0 ? made : ::close(made));
        } else if (name == "stat") {
            struct stat st {};
            int rc = ::lstat(path(1).c_str(), &st);
            char text[64];
            std::snprintf(text, sizeof(text), "%06o %u %u", static_cast<unsigned>(st.st_mode),
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
            line += rc < 0 ? result(rc) : text;
        } else if (name == "chmod") {
            line += result(::chmod(path(1).c_str(),
                                   static_cast<mode_t>(std::strtoul(arg(2).c_str(), nullptr, 8))));
        } else if (name == "chown") {
            line += result(::lchown(path(1).c_str(),
                                    static_cast<uid_t>(std::strtoul(arg(2).c_str(), nullptr, 0)),
                                    static_cast<gid_t>(std::strtoul(arg(3).c_str(), nullptr, 0))));
        } else if (name == "mkdir") {
            line += result(::mkdir(path(1).c_str(), 0755));
        } else if (name == "rmdir") {
            line += result(::rmdir(path(1).c_str()));
        } else if (name == "unlink") {
            line += result(::unlink(path(1).c_str()));
        } else if (name == "symlink") {
            line += result(::symlink(arg(1).c_str(), path(2).c_str()));
        } else if (name == "rename") {
            line += result(::rename(path(1).c_str(), path(2).c_str()));
        } else if (name == "readlink") {
            char target[4096];
            ssize_t n = ::readlink(path(1).c_str(), target, sizeof(target));
            line += result(n);
            if (n >= 0) {
                line += " " + std::string(target, static_cast<size_t>(n));
            }
        } else if (name == "sleep") {
            line += result(static_cast<int>(::sleep(static_cast<unsigned>(std::stoul(arg(1))))));
        } else if (name == "usleep") {
            line += result(::usleep(static_cast<useconds_t>(std::atol(arg(1).c_str()))));
        } else if (name == "close") {
            line += result(::close(fd));
            fd = -1;
        } else {
            err += "sysprobe: unknown step '" + name + "'\n";
            return 2;
        }
        if (missing) {
            err += "sysprobe: " + name + " needs more arguments\n";
            return 2;
        }
        out += line + "\n";
    }
    return 0;
}

}  // namespace test_support
