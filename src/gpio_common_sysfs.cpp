// SPDX-License-Identifier: MIT
// The sysfs way to the lines: export, direction, edge and value files under /sys/class/gpio,
// partly written through the shell's echo commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio_common_access.h"
#include "gpio_common_check.h"
#include "gpio_common_explain.h"
#include "gpio_common_shell.h"
#include "gpio_common_sysfs_paths.h"

namespace {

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

// Writes one configuration text (no newline) to an attribute: 0, or -1 after "open %s fail\n"
// with errno as the open left it, or the errno of a text the kernel refused (it answers when
// the stream is flushed at closing).
int write_attribute(const char* path, const char* text) {
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        const int error = errno;
        std::printf("open %s fail\n", path);
        errno = error;
        return -1;
    }
    const std::size_t length = std::strlen(text);
    errno = 0;
    bool failed = std::fwrite(text, 1, length, file) != length;
    failed = std::fflush(file) != 0 || failed;
    const int error = errno;
    failed = std::fclose(file) != 0 || failed;
    return failed ? (error != 0 ? error : errno) : 0;
}

int set_up(GpioLineState& line, DIRECTION direction, EDGE edge) {
    const int gpio = line.record.gpio;
    const SysfsText directory = sysfs_line_path(gpio);
    bool just_exported = false;
    if (access(directory.c_str(), F_OK) != 0) {
        // The outcome shows in the directory, not in the shell's status.
        gpio_run_shell(sysfs_export_command(gpio).c_str());
        just_exported = true;
        if (access(directory.c_str(), F_OK) != 0) {
            gpio_explain_missing_line(line);
        }
    }
    const char* texts[] = {direction_text(direction), edge_text(edge)};
    const char* attributes[] = {"direction", "edge"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (texts[i] == nullptr) {
            continue;
        }
        const SysfsText path = sysfs_line_path(gpio, attributes[i]);
        const int result = write_attribute(path.c_str(), texts[i]);
        if (result < 0) {
            gpio_explain_attribute(line, path.c_str(), errno, just_exported);
            return -1;
        }
        if (result > 0) {
            // gpio_init still returns 0, as its callers expect; the run counts it failed.
            line.record.setup_failed = true;
            gpio_explain_refused_text(line, path.c_str(), texts[i], result);
        }
    }
    return 0;
}

bool read_level(GpioLineState& line, int& level) {
    const SysfsText path = sysfs_line_path(line.record.gpio, "value");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::printf("open %s fail, line:%d\n", path.c_str(), 185);
        if (!line.record.setup_failed) {
            gpio_explain_file(line, path.c_str(), "read", error, false);
        }
        return false;
    }
    // One read from the start gives the whole value text (a digit and a newline); a stream
    // would read again to see the end of the file, a second request to the driver per poll.
    constexpr std::size_t kMaxRead = 32;
    char text[kMaxRead + 1];
    const ssize_t count = read(fd, text, kMaxRead);
    if (count < 0) {
        const int error = errno;
        // No byte was read: the count of bytes read is 0.
        std::printf("read failed!, return %d\n", 0);
        close(fd);
        if (!line.record.setup_failed) {
            gpio_explain_file(line, path.c_str(), "read", error, false);
        }
        return false;
    }
    text[count] = '\0';
    close(fd);
    level = std::atoi(text);
    return true;
}

bool write_level(GpioLineState& line, int value) {
    // The command processor reports its own failures on standard error.
    if (gpio_run_shell(sysfs_value_command(line.record.gpio, value).c_str()) == 0) {
        return true;
    }
    if (!line.record.setup_failed && !line.explained) {
        // The shell's status hides the kernel's reason.
        gpio_explain_value_write(line, value);
    }
    return false;
}

bool write_text(GpioLineState& line, const char* value) {
    const SysfsText path = sysfs_line_path(line.record.gpio, "value");
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        const int error = errno;
        std::printf("open %s fail, line:%d\n", path.c_str(), 124);
        gpio_explain_file(line, path.c_str(), "write", error, false);
        return false;
    }
    // Verbatim: a format string would interpret a percent sign in the text.
    const bool failed = std::fputs(value, file) == EOF;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        std::puts("write value failed.");
        gpio_explain_file(line, path.c_str(), "write", error, false);
        return false;
    }
    return true;
}

int release(int gpio) {
    return gpio_run_shell(sysfs_unexport_command(gpio).c_str());
}

void stop_output(const GpioLineState& line) {
    const int fd = open(sysfs_line_path(line.record.gpio, "value").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, "0\n", 2);
        close(fd);
    }
}

}  // namespace

const GpioLineAccess gpio_sysfs_access = {
    .set_up = set_up,
    .read = read_level,
    .write = write_level,
    .write_text = write_text,
    .release = release,
    .stop_output = stop_output,
    .check = gpio_sysfs_check_line,
};
