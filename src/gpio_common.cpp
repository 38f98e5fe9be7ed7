// SPDX-License-Identifier: MIT
// Line access through the kernel's sysfs GPIO interface: the only code that knows its layout.
#include "gpio_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room for the longest path or command with any int line number and value (57 bytes).
constexpr std::size_t kTextSize = 64;

// Writes one configuration text (no newline) to an attribute; -1 after "open %s fail\n".
int write_attribute(const char* path, const char* text) {
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::printf("open %s fail\n", path);
        return -1;
    }
    std::fwrite(text, 1, std::strlen(text), file);
    std::fclose(file);
    return 0;
}

const char* direction_text(DIRECTION direction) {
    switch (direction) {
        case IN:
            return "in";
        case OUT:
            return "out";
    }
    return nullptr;
}

const char* edge_text(EDGE edge) {
    switch (edge) {
        case NONE:
            return "none";
        case RISING:
            return "rising";
        case FALLING:
            return "falling";
        case BOTH:
            return "both";
    }
    return nullptr;
}

}  // namespace

int gpio_init(int gpio, DIRECTION direction, EDGE edge) {
    char path[kTextSize];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d", gpio);
    if (access(path, F_OK) != 0) {
        char command[kTextSize];
        std::snprintf(command, sizeof command, "echo %d > /sys/class/gpio/export", gpio);
        // The export's outcome shows in the opens below, so its status is not examined.
        [[maybe_unused]] const int status = std::system(command);
    }

    // Any other enumerator value leaves the attribute alone.
    if (const char* text = direction_text(direction); text != nullptr) {
        std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio);
        if (write_attribute(path, text) != 0) {
            return -1;
        }
    }
    if (const char* text = edge_text(edge); text != nullptr) {
        std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/edge", gpio);
        if (write_attribute(path, text) != 0) {
            return -1;
        }
    }
    return 0;
}

int set_value(int gpio, const char* value) {
    char path[kTextSize];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::printf("open %s fail, line:%d\n", path, 124);
        return 0;
    }
    // Verbatim: a format string would interpret a percent sign in the text.
    const bool failed = std::fputs(value, file) == EOF;
    std::fclose(file);
    if (failed) {
        std::puts("write value failed.");
        return 0;
    }
    return 1;
}

int set_value(int gpio, int value) {
    char command[kTextSize];
    std::snprintf(command, sizeof command, "echo %d > /sys/class/gpio/gpio%d/value", value, gpio);
    // The command processor reports its own failures on standard error.
    [[maybe_unused]] const int status = std::system(command);
    return 1;
}

int read_value(int gpio) {
    char path[kTextSize];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open %s fail, line:%d\n", path, 185);
        return -1;
    }
    // One read from the start gives the whole value text (a digit and a newline); a stream
    // would read again to see the end of the file, a second request to the driver per poll.
    constexpr std::size_t kMaxRead = 32;
    char text[kMaxRead + 1];
    const ssize_t count = read(fd, text, kMaxRead);
    if (count < 0) {
        // No byte was read: the count of bytes read is 0.
        std::printf("read failed!, return %d\n", 0);
        close(fd);
        return -1;
    }
    text[count] = '\0';
    close(fd);
    return std::atoi(text);
}

int set_voltage(FILE* stream, int value) {
    if (stream == nullptr) {
        return -1;
    }
    std::fputc(value != 0 ? '1' : '0', stream);
    // Rewinding flushes the digit to the file and readies the stream for the next write.
    std::rewind(stream);
    return 0;
}

int get_voltage(int fd) {
    constexpr std::size_t kMaxRead = 16;
    char text[kMaxRead + 1];
    const ssize_t count = read(fd, text, kMaxRead);
    if (count < 0) {
        std::perror("read failed!\n");
        return -1;
    }
    text[count] = '\0';
    return std::atoi(text);
}

int gpio_release(int gpio) {
    char command[kTextSize];
    std::snprintf(command, sizeof command, "echo %d > /sys/class/gpio/unexport", gpio);
    return std::system(command);
}
