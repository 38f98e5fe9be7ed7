// SPDX-License-Identifier: MIT
// The causes of failures, told once a line on standard error for the person at the board.
#include "gpio_common_explain.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "gpio_common_probe.h"
#include "gpio_common_sysfs_paths.h"

// Turns a failed step on a GPIO line into one sentence of cause on standard error. The functions
// here pick the words from an errno and from what the kernel shows, then hand them to one
// printf-style printer. That printer sets the line's explained flag and drops later messages while
// the flag stays set, so the first cause told wins. Where a shell command hid the errno, the same
// write is repeated directly to get it, and that repeat takes effect if the kernel accepts it.
void gpio_explain(GpioLineState& line, const char* format, ...) {
    if (line.explained) {
        return;
    }
    line.explained = true;
    std::fprintf(stderr, "gpio_demo: line %d: ", line.record.gpio);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void gpio_explain_file(GpioLineState& line, const char* path, const char* use, int error,
                       bool just_exported) {
    // The message text lives inside this object, so it must stay in scope until the printing below
    // is done.
    const GpioErrorText why(error);
    // A read-only mount gets the same hint as missing rights.
    if (error == EACCES || error == EPERM || error == EROFS) {
        gpio_explain(line, "may not %s %s: %s: %s%s", use, path, why.text, kGpioUdevHint,
                     just_exported ? " (the line was exported just now: a udev rule may not yet "
                                     "have handed its files over, so a second run may pass)"
                                   : "");
    } else if (error == ENOENT) {
        gpio_explain(line,
                     "%s does not exist: the line is not exported (another program may have "
                     "unexported it)",
                     path);
    } else {
        gpio_explain(line, "cannot %s %s: %s", use, path, why.text);
    }
}

namespace {

// The errno of writing the text to the file directly, 0 when it went through.
int direct_write_error(const char* path, const char* text) {
    // Without O_CREAT a missing file comes back as ENOENT.
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // The errno is taken before close, which could overwrite it.
    const int error = write(fd, text, std::strlen(text)) < 0 ? errno : 0;
    close(fd);
    return error;
}

}  // namespace

// The order of the tests matters: without the sysfs directory the second export could only give
// ENOENT, so that case is told first. When the second export succeeds nothing is printed and the
// line stays unexplained, leaving a later failure free to be told.
void gpio_explain_missing_line(GpioLineState& line) {
    const int gpio = line.record.gpio;
    if (!gpio_path_exists(kSysfsGpio)) {
        char why[256];
        gpio_describe_missing_sysfs(why, sizeof why);
        gpio_explain(line, "%s", why);
        return;
    }
    // The command's status says nothing of the kernel's reason: the same write, made
    // directly, brings back the errno.
    const SysfsText export_path = sysfs_gpio_path("export");
    const int error =
        direct_write_error(export_path.c_str(), SysfsText().add(gpio).add("\n").c_str());
    if (error == 0) {
        return;  // exported by the second attempt
    }
    const GpioErrorText why(error);
    // The span below points into this array, which has to outlive it.
    std::array<GpioChip, kMaxGpioChips> storage{};
    const std::span<GpioChip> chips = gpio_read_chips(storage);
    // EINVAL for a number that does lie on a chip has some other cause and falls to the last
    // branch.
    if (error == EINVAL && gpio_chip_of(chips, gpio) == nullptr) {
        char listing[704];
        gpio_describe_line_off_chips(chips, gpio, listing, sizeof listing);
        line.record.renumbered = gpio_renumbered_line(chips, gpio);
        gpio_explain(line, "on no GPIO chip (its export gave %s); %s", why.text, listing);
    } else if (error == EBUSY) {
        char consumer[64];
        const int found = gpio_find_consumer(gpio, consumer, sizeof consumer);
        // A holder without a name is worded like one that could not be looked up.
        if (found == 1 && consumer[0] != '\0') {
            gpio_explain(line,
                         "the kernel refused its export: %s: the line is held by \"%s\" (a "
                         "kernel driver or another program), as /sys/kernel/debug/gpio shows",
                         why.text, consumer);
        } else {
            gpio_explain(line,
                         "the kernel refused its export: %s: the line is held by a kernel "
                         "driver or another program (as root, /sys/kernel/debug/gpio names the "
                         "holder)",
                         why.text);
        }
    } else if (error == EACCES || error == EPERM || error == EROFS) {
        gpio_explain(line, "may not write %s: %s: %s", export_path.c_str(), why.text,
                     kGpioUdevHint);
    } else {
        gpio_explain(line, "the kernel refused its export: %s", why.text);
    }
}

// A missing edge file in an existing line directory has to be caught first, because the general
// ENOENT message would wrongly say that the line is not exported.
void gpio_explain_attribute(GpioLineState& line, const char* path, int error, bool just_exported) {
    if (!gpio_path_exists(path) && std::strstr(path, "/edge") != nullptr &&
        gpio_path_exists(sysfs_line_path(line.record.gpio).c_str())) {
        gpio_explain(line,
                     "has no edge file: the line cannot signal edges, so writing \"none\" to it "
                     "fails (polling does not need edges)");
        return;
    }
    gpio_explain_file(line, path, "write", error, just_exported);
}

void gpio_explain_refused_text(GpioLineState& line, const char* path, const char* text, int error) {
    // Writing "rising" to an output's edge file gives EIO; "none" asks for no edge, so its EIO is
    // put down to the driver.
    const bool edge_of_output =
        std::strstr(path, "/edge") != nullptr && std::strcmp(text, "none") != 0 && error == EIO;
    gpio_explain(line, "the kernel refused \"%s\" in %s: %s%s", text, path,
                 GpioErrorText(error).text,
                 edge_of_output ? ": an output line cannot signal edges"
                 : error == EIO ? ": the GPIO driver failed to set it"
                                : "");
}

void gpio_explain_value_write(GpioLineState& line, int value) {
    const SysfsText path = sysfs_line_path(line.record.gpio, "value");
    const int error = direct_write_error(path.c_str(), SysfsText().add(value).add("\n").c_str());
    // Tested before the general case, which would take EPERM for missing rights and print the udev
    // hint.
    if (error == EPERM) {
        gpio_explain(line,
                     "the kernel refused a write of its value: %s: the line is an input "
                     "(another program may have changed its direction)",
                     GpioErrorText(error).text);
    } else if (error != 0) {
        gpio_explain_file(line, path.c_str(), "write", error, false);
    } else {
        // The direct write went through, so the value is now set and only the shell's attempt
        // failed.
        gpio_explain(line, "the shell could not write its value (its complaint is above)");
    }
}
