// SPDX-License-Identifier: MIT
// The temperature-text reader of module iic_common: a one-wire style "YES ... t=" text.
#include "iic_common_temperature.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int myAnalogRead(int fd) {
    constexpr std::size_t kBufferSize = 4096;
    constexpr int64_t kMaxMagnitude = INT32_MAX;

    // The seek's outcome is not tested: a failed one leaves the read where the descriptor stands.
    lseek(fd, 0, SEEK_SET);
    char text[kBufferSize];
    const ssize_t count = read(fd, text, kBufferSize - 1);
    if (count <= 0) {
        std::puts("111111111111");
        return -9998;
    }
    text[count] = '\0';

    if (std::strstr(text, "YES") == nullptr) {
        std::puts("222222222222");
        return -9997;
    }
    const char* position = std::strstr(text, "t=");
    if (position == nullptr) {
        std::puts("33333333333");
        return -9996;
    }
    position += 2;
    int sign = 1;
    if (*position == '-') {
        sign = -1;
        ++position;
    }
    int64_t magnitude = 0;
    while (*position >= '0' && *position <= '9') {
        // Saturated, so that a digit run of any length stays defined.
        magnitude = magnitude * 10 + (*position - '0');
        if (magnitude > kMaxMagnitude) {
            magnitude = kMaxMagnitude;
        }
        ++position;
    }
    const int result = static_cast<int>((magnitude + 50) / 100) * sign;
    std::printf("temp is %d\n", result);
    return result;
}
