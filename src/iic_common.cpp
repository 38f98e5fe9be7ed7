// SPDX-License-Identifier: MIT
// Register transfers over a Linux i2c-dev adapter node.
#include "iic_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int i2c_open(const char* path) {
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
        std::perror("Unable to open i2c controlfile");
        return -1;
    }
    return fd;
}

int i2c_write_bytes(int fd, unsigned char reg, unsigned char* data, unsigned short count) {
    // Register byte and data leave in one write call, so the device sees one I2C message.
    const std::size_t size = static_cast<std::size_t>(count) + 1;
    auto* image = static_cast<unsigned char*>(std::malloc(size));
    if (image == nullptr) {
        return -1;
    }
    image[0] = reg;
    if (count != 0) {
        std::memcpy(image + 1, data, count);
    }
    const ssize_t written = write(fd, image, size);
    std::free(image);
    return written == static_cast<ssize_t>(size) ? 0 : -1;
}

int i2c_read_bytes(int fd, unsigned char reg, unsigned char* data, unsigned short count) {
    // errno is kept across the failure line, so that the caller can tell the reason.
    if (write(fd, &reg, 1) != 1) {
        const int cause = errno;
        std::puts("Failed to reset the write address");
        errno = cause;
        return -1;
    }
    // A separate read message, not a combined transfer; a short read is no failure.
    if (read(fd, data, count) < 0) {
        const int cause = errno;
        std::puts("Read data fail");
        errno = cause;
        return -1;
    }
    return 0;
}
