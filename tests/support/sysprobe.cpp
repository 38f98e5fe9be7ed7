// SPDX-License-Identifier: MIT
// sysprobe: exact system calls on files, one result line each, for the board's own tests.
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
//   close
//   usleep MICROSECONDS   one usleep(), as the product sleeps (the virtual clock takes it)
// Each step prints "STEP RESULT": the call's result, or its errno name ("open EACCES");
// reads print the bytes with the same escapes ("read 3 'in\n'").
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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
    std::fprintf(stderr, "sysprobe: unknown open mode '%s'\n", mode.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<std::string>> steps(1);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], ",") == 0) {
            steps.emplace_back();
        } else {
            steps.back().emplace_back(argv[i]);
        }
    }
    int fd = -1;
    for (const auto& step : steps) {
        if (step.empty()) {
            continue;
        }
        const std::string& name = step[0];
        auto arg = [&](size_t i) -> const std::string& {
            if (i >= step.size()) {
                std::fprintf(stderr, "sysprobe: %s needs more arguments\n", name.c_str());
                std::exit(2);
            }
            return step[i];
        };
        std::string line = name + " ";
        if (name == "open") {
            int rc = ::open(arg(1).c_str(), open_flags(arg(2)) | O_CLOEXEC, 0644);
            line += rc < 0 ? result(rc) : "ok";
            if (rc >= 0) {
                fd = rc;
            }
        } else if (name == "fopen") {
            FILE* stream = std::fopen(arg(1).c_str(), arg(2).c_str());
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
        } else if (name == "usleep") {
            line += result(::usleep(static_cast<useconds_t>(std::atol(arg(1).c_str()))));
        } else if (name == "close") {
            line += result(::close(fd));
            fd = -1;
        } else {
            std::fprintf(stderr, "sysprobe: unknown step '%s'\n", name.c_str());
            return 2;
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
