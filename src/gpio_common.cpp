// SPDX-License-Identifier: MIT
// The line API: each call passes a stop point, keeps its line's counts and is made by the
// way to the lines in use (sysfs unless another was chosen).
#include "gpio_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "gpio_common_access.h"

namespace {

const GpioLineAccess* line_access_ = &gpio_sysfs_access;

}  // namespace

const GpioLineAccess& gpio_line_access() {
    return *line_access_;
}

void gpio_choose_line_access(const GpioLineAccess& access) {
    line_access_ = &access;
}

int gpio_init(int gpio, DIRECTION direction, EDGE edge) {
    gpio_stop_point();
    GpioLineState& line = gpio_line_state(gpio);
    line.output = line.output || direction == OUT;
    if (line_access_->set_up(line, direction, edge) != 0) {
        line.record.setup_failed = true;
        return -1;
    }
    return 0;
}

int set_value(int gpio, const char* value) {
    gpio_stop_point();
    GpioLineState& line = gpio_line_state(gpio);
    ++line.record.writes;
    if (!line_access_->write_text(line, value)) {
        ++line.record.failed_writes;
        return 0;
    }
    return 1;
}

int set_value(int gpio, int value) {
    gpio_stop_point();
    GpioLineState& line = gpio_line_state(gpio);
    ++line.record.writes;
    if (!line_access_->write(line, value)) {
        ++line.record.failed_writes;
    }
    return 1;
}

int read_value(int gpio) {
    gpio_stop_point();
    GpioLineState& line = gpio_line_state(gpio);
    ++line.record.reads;
    int level = 0;
    if (!line_access_->read(line, level)) {
        ++line.record.failed_reads;
        return -1;
    }
    return level;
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
    return line_access_->release(gpio);
}

int gpio_check_line(int gpio, const char* role, DIRECTION direction) {
    return line_access_->check(gpio, role, direction);
}
