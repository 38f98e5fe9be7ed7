// SPDX-License-Identifier: MIT
// i2c_probe: plain system calls on one descriptor of /dev/i2c-0, for the board's own tests.
//   i2c_probe STEP [, STEP]...
//   steps: ioctl REQUEST ARG | write BYTE... | read COUNT | lseek
// REQUEST is a number or a name (I2C_SLAVE, I2C_TENBIT, ...). Each step prints one line on
// standard output: "STEP = RESULT" with the bytes read after a read, or "STEP = ENAME".
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char* errno_text(int error) {
    static const std::map<int, const char*> kNames = {
        {EINVAL, "EINVAL"},       {EBUSY, "EBUSY"},   {ENXIO, "ENXIO"},
        {EREMOTEIO, "EREMOTEIO"}, {ENOTTY, "ENOTTY"}, {EOPNOTSUPP, "EOPNOTSUPP"},
        {ESPIPE, "ESPIPE"},       {EIO, "EIO"},       {ENOENT, "ENOENT"},
        {EACCES, "EACCES"},
    };
    auto found = kNames.find(error);
    return found == kNames.end() ? std::strerror(error) : found->second;
}

unsigned long request_number(const std::string& text) {
    static const std::map<std::string, unsigned long> kRequests = {
        {"I2C_RETRIES", I2C_RETRIES}, {"I2C_TIMEOUT", I2C_TIMEOUT},
        {"I2C_SLAVE", I2C_SLAVE},     {"I2C_TENBIT", I2C_TENBIT},
        {"I2C_FUNCS", I2C_FUNCS},     {"I2C_SLAVE_FORCE", I2C_SLAVE_FORCE},
        {"I2C_RDWR", I2C_RDWR},       {"I2C_PEC", I2C_PEC},
        {"I2C_SMBUS", I2C_SMBUS},
    };
    auto found = kRequests.find(text);
    return found != kRequests.end() ? found->second : std::strtoul(text.c_str(), nullptr, 0);
}

std::string run_step(int fd, const std::vector<std::string>& step) {
    const std::string& name = step.at(0);
    long result = -1;
    std::string bytes;
    if (name == "ioctl") {
        result =
            ioctl(fd, request_number(step.at(1)), std::strtoul(step.at(2).c_str(), nullptr, 0));
    } else if (name == "write") {
        std::vector<unsigned char> data;
        for (size_t i = 1; i < step.size(); ++i) {
            data.push_back(static_cast<unsigned char>(std::strtoul(step[i].c_str(), nullptr, 0)));
        }
        result = write(fd, data.data(), data.size());
    } else if (name == "read") {
        std::vector<unsigned char> data(std::strtoul(step.at(1).c_str(), nullptr, 0));
        result = read(fd, data.data(), data.size());
        // Long reads show only their count; short ones their bytes.
        for (long i = 0; i < result && result <= 16; ++i) {
            bytes += " " + std::to_string(data[static_cast<size_t>(i)]);
        }
    } else if (name == "lseek") {
        result = lseek(fd, 0, SEEK_SET);
    } else {
        return "no step " + name;
    }
    std::string text;
    for (const std::string& word : step) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text + " = " + (result < 0 ? errno_text(errno) : std::to_string(result) + bytes);
}

}  // namespace

int main(int argc, char** argv) {
    int fd = open("/dev/i2c-0", O_RDWR);
    if (fd < 0) {
        std::printf("open = %s\n", errno_text(errno));
        return 1;
    }
    std::vector<std::string> step;
    for (int i = 1; i <= argc; ++i) {
        if (i == argc || std::strcmp(argv[i], ",") == 0) {
            if (!step.empty()) {
                std::printf("%s\n", run_step(fd, step).c_str());
            }
            step.clear();
        } else {
            step.emplace_back(argv[i]);
        }
    }
    close(fd);
    return 0;
}
