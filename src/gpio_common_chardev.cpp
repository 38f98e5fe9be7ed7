// SPDX-License-Identifier: MIT
// The GPIO character device's way to the lines: the chip's node (/dev/gpiochipN), and one
// line request that holds every line the routine set up, for the whole run, through the
// kernel's uAPI v2 (linux/gpio.h) directly: the product links only the C and C++ runtimes,
// and the uAPI is the one interface every current kernel and libgpiod release agree on
// (libgpiod 1.6 and 2.x have different C APIs; the kernel's structures are stable).
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio_common_access.h"
#include "gpio_common_check.h"
#include "gpio_common_explain.h"

namespace {

constexpr const char* kConsumer = "gpio_demo";

// A line the request holds, with what the routine asked of it.
struct HeldLine {
    int offset;
    bool output;
    EDGE edge;
    int value;  // an output's level
};

// The chip and the routine's request.
struct Chardev {
    int chip = -1;
    int open_error = 0;  // why the chip's node could not be opened, or 0
    char path[64] = {};
    gpiochip_info info{};
    int request = -1;
    std::array<HeldLine, GPIO_V2_LINES_MAX> held{};
    std::size_t count = 0;
};
Chardev chardev_;

int held_index(int offset) {
    for (std::size_t i = 0; i < chardev_.count; ++i) {
        if (chardev_.held[i].offset == offset) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint64_t line_flags(const HeldLine& line) {
    if (line.output) {
        return GPIO_V2_LINE_FLAG_OUTPUT;
    }
    uint64_t flags = GPIO_V2_LINE_FLAG_INPUT;
    if (line.edge == RISING || line.edge == BOTH) {
        flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    }
    if (line.edge == FALLING || line.edge == BOTH) {
        flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    }
    return flags;
}

// Each held line's flags by attribute (as few as there are distinct sets), and the outputs'
// levels.
void fill_config(gpio_v2_line_config& config) {
    std::memset(&config, 0, sizeof config);
    config.flags = GPIO_V2_LINE_FLAG_INPUT;
    uint64_t outputs = 0;
    uint64_t values = 0;
    for (std::size_t i = 0; i < chardev_.count; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        const uint64_t flags = line_flags(chardev_.held[i]);
        if (chardev_.held[i].output) {
            outputs |= bit;
            values |= chardev_.held[i].value != 0 ? bit : 0;
        }
        std::size_t a = 0;
        while (a < config.num_attrs && config.attrs[a].attr.flags != flags) {
            ++a;
        }
        if (a == config.num_attrs) {
            config.attrs[a].attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
            config.attrs[a].attr.flags = flags;
            ++config.num_attrs;
        }
        config.attrs[a].mask |= bit;
    }
    if (outputs != 0) {
        gpio_v2_line_config_attribute& levels = config.attrs[config.num_attrs++];
        levels.attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        levels.attr.values = values;
        levels.mask = outputs;
    }
}

// The routine's lines in one request: a new one replaces the one before (closed first, so
// that its lines are free for the new one). 0, or -errno.
int request_held_lines() {
    if (chardev_.request >= 0) {
        close(chardev_.request);
        chardev_.request = -1;
    }
    if (chardev_.count == 0) {
        return 0;
    }
    gpio_v2_line_request request{};
    for (std::size_t i = 0; i < chardev_.count; ++i) {
        request.offsets[i] = static_cast<uint32_t>(chardev_.held[i].offset);
    }
    std::snprintf(request.consumer, sizeof request.consumer, "%s", kConsumer);
    fill_config(request.config);
    request.num_lines = static_cast<uint32_t>(chardev_.count);
    if (ioctl(chardev_.chip, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
        return -errno;
    }
    chardev_.request = request.fd;
    return 0;
}

int reconfigure() {
    gpio_v2_line_config config{};
    fill_config(config);
    return ioctl(chardev_.request, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) == 0 ? 0 : -errno;
}

bool line_info(int offset, gpio_v2_line_info& info) {
    std::memset(&info, 0, sizeof info);
    info.offset = static_cast<uint32_t>(offset);
    return ioctl(chardev_.chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0;
}

// What to do about a line another consumer holds: sysfs lets it go at an unexport.
constexpr const char* kExportedHint = "exported through /sys/class/gpio: unexport it";

// Why a request for the line failed, once.
void explain_request(GpioLineState& line, int error) {
    gpio_v2_line_info info{};
    if (error == EBUSY && line_info(line.record.gpio, info) &&
        (info.flags & GPIO_V2_LINE_FLAG_USED) != 0) {
        gpio_explain(
            line, "the kernel refused its request on %s: %s: the line is used by \"%s\" (%s)",
            chardev_.path, GpioErrorText(error).text, info.consumer,
            std::strcmp(info.consumer, "sysfs") == 0 ? kExportedHint
                                                     : "a kernel driver or another program");
        return;
    }
    gpio_explain(line, "the kernel refused its request on %s: %s", chardev_.path,
                 GpioErrorText(error).text);
}

// Why the chip cannot serve the line (its node did not open, or it has no such offset), or
// false where it can.
bool off_chip(int gpio, char* why, std::size_t size) {
    if (chardev_.chip < 0) {
        std::snprintf(why, size, "cannot open %s: %s", chardev_.path,
                      GpioErrorText(chardev_.open_error).text);
        return true;
    }
    if (gpio < 0 || static_cast<uint32_t>(gpio) >= chardev_.info.lines) {
        std::snprintf(why, size, "%s (%s, \"%s\") has no such line: its offsets are 0 to %u",
                      chardev_.path, chardev_.info.name, chardev_.info.label,
                      chardev_.info.lines - 1);
        return true;
    }
    return false;
}

bool on_chip(GpioLineState& line) {
    char why[256];
    if (off_chip(line.record.gpio, why, sizeof why)) {
        gpio_explain(line, "%s", why);
        return false;
    }
    return true;
}

int set_up(GpioLineState& line, DIRECTION direction, EDGE edge) {
    if (!on_chip(line)) {
        return -1;
    }
    const int index = held_index(line.record.gpio);
    if (index < 0) {
        if (chardev_.count == chardev_.held.size()) {
            gpio_explain(line, "a request holds at most %zu lines", chardev_.held.size());
            return -1;
        }
        // A new output starts at 0, driven so before anything else happens on it.
        chardev_.held[chardev_.count++] = {line.record.gpio, direction == OUT,
                                           edge >= NONE && edge <= BOTH ? edge : NONE, 0};
        if (const int rc = request_held_lines(); rc < 0) {
            --chardev_.count;
            request_held_lines();  // the lines held before, as they were
            explain_request(line, -rc);
            return -1;
        }
        return 0;
    }
    HeldLine& held = chardev_.held[static_cast<std::size_t>(index)];
    if (direction == IN || direction == OUT) {
        if (direction == OUT && !held.output) {
            held.value = 0;
        }
        held.output = direction == OUT;
    }
    if (edge >= NONE && edge <= BOTH) {
        held.edge = edge;
    }
    if (const int rc = reconfigure(); rc < 0) {
        gpio_explain(line, "the kernel refused its new configuration on %s: %s", chardev_.path,
                     GpioErrorText(-rc).text);
        return -1;
    }
    return 0;
}

// The line's place in the request, or -1 (told once) for a line the request does not hold.
int requested_index(GpioLineState& line) {
    const int index = held_index(line.record.gpio);
    if (index < 0 && !line.record.setup_failed) {
        gpio_explain(line, "it is not requested: its set-up did not run");
    }
    return index;
}

bool read_level(GpioLineState& line, int& level) {
    const int index = requested_index(line);
    if (index < 0) {
        return false;
    }
    gpio_v2_line_values values{};
    values.mask = uint64_t{1} << index;
    if (ioctl(chardev_.request, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) {
        if (!line.record.setup_failed) {
            gpio_explain(line, "cannot read its value on %s: %s", chardev_.path,
                         GpioErrorText(errno).text);
        }
        return false;
    }
    level = (values.bits & values.mask) != 0 ? 1 : 0;
    return true;
}

bool drive(GpioLineState& line, int level) {
    const int index = requested_index(line);
    if (index < 0) {
        return false;
    }
    gpio_v2_line_values values{};
    values.mask = uint64_t{1} << index;
    values.bits = level != 0 ? values.mask : 0;
    if (ioctl(chardev_.request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0) {
        if (!line.record.setup_failed) {
            gpio_explain(line, "the kernel refused a write of its value on %s: %s%s", chardev_.path,
                         GpioErrorText(errno).text, errno == EPERM ? ": the line is an input" : "");
        }
        return false;
    }
    chardev_.held[static_cast<std::size_t>(index)].value = level != 0 ? 1 : 0;
    return true;
}

bool write_level(GpioLineState& line, int value) {
    return drive(line, value);
}

// The text as the value file takes it: a number (base 0, one trailing newline), nonzero
// for high.
bool write_text(GpioLineState& line, const char* value) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 0);
    if (end == value || errno != 0 || (*end != '\0' && std::strcmp(end, "\n") != 0) ||
        value[0] == ' ' || value[0] == '\t' || value[0] == '\n') {
        gpio_explain(line, "cannot write '%s' as its value: %s", value, GpioErrorText(EINVAL).text);
        return false;
    }
    return drive(line, number != 0 ? 1 : 0);
}

int release(int gpio) {
    const int index = held_index(gpio);
    if (index < 0) {
        return 0;
    }
    for (std::size_t i = static_cast<std::size_t>(index); i + 1 < chardev_.count; ++i) {
        chardev_.held[i] = chardev_.held[i + 1];
    }
    --chardev_.count;
    return request_held_lines() == 0 ? 0 : 1;
}

void stop_output(const GpioLineState& line) {
    const int index = held_index(line.record.gpio);
    if (index >= 0 && chardev_.request >= 0) {
        gpio_v2_line_values values{};
        values.mask = uint64_t{1} << index;
        ioctl(chardev_.request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
    }
}

const char* bias_text(uint64_t flags) {
    if ((flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) != 0) {
        return "pull-up";
    }
    if ((flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) != 0) {
        return "pull-down";
    }
    if ((flags & GPIO_V2_LINE_FLAG_BIAS_DISABLED) != 0) {
        return "bias disabled";
    }
    return "bias as the board has it";
}

// Line info alone: nothing is requested, so nothing changes.
int check(int gpio, const char* role, DIRECTION direction) {
    GpioFindings findings{gpio, role};
    if (char why[256]; off_chip(gpio, why, sizeof why)) {
        findings.report("problem", "%s", why);
        return findings.problems;
    }
    gpio_v2_line_info info{};
    if (!line_info(gpio, info)) {
        findings.report("problem", "its line info cannot be read on %s: %s", chardev_.path,
                        GpioErrorText(errno).text);
        return findings.problems;
    }
    findings.report("ok", "on %s (%s, \"%s\"), %s%s%s", chardev_.path, chardev_.info.name,
                    chardev_.info.label, info.name[0] != '\0' ? "named \"" : "unnamed", info.name,
                    info.name[0] != '\0' ? "\"" : "");
    if ((info.flags & GPIO_V2_LINE_FLAG_USED) != 0) {
        const bool exported = std::strcmp(info.consumer, "sysfs") == 0;
        findings.report("problem", "used by \"%s\"%s%s%s: a request for it gets EBUSY",
                        info.consumer, exported ? " (" : "", exported ? kExportedHint : "",
                        exported ? ")" : "");
    } else {
        findings.report("ok", "free: no consumer holds it");
    }
    const bool output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    findings.report("note", "%s now, %s, %s; the test sets it up as an %s",
                    output ? "an output" : "an input",
                    (info.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0 ? "active-low" : "active-high",
                    bias_text(info.flags), direction == OUT ? "output" : "input");
    return findings.problems;
}

const GpioLineAccess chardev_access = {
    .set_up = set_up,
    .read = read_level,
    .write = write_level,
    .write_text = write_text,
    .release = release,
    .stop_output = stop_output,
    .check = check,
};

}  // namespace

int gpio_use_chardev(const char* chip) {
    if (chardev_.chip >= 0) {
        close(chardev_.chip);
        chardev_.chip = -1;
    }
    gpio_choose_line_access(chardev_access);
    std::snprintf(chardev_.path, sizeof chardev_.path, "%s", gpio_chardev_node(chip).c_str());
    chardev_.open_error = 0;
    chardev_.chip = open(chardev_.path, O_RDWR | O_CLOEXEC);
    if (chardev_.chip >= 0 && ioctl(chardev_.chip, GPIO_GET_CHIPINFO_IOCTL, &chardev_.info) != 0) {
        chardev_.open_error = errno == ENOTTY || errno == EINVAL ? ENOTTY : errno;
        close(chardev_.chip);
        chardev_.chip = -1;
    } else if (chardev_.chip < 0) {
        chardev_.open_error = errno;
    }
    if (chardev_.chip < 0) {
        errno = chardev_.open_error;
        return -1;
    }
    return 0;
}

int gpio_chardev_find_line(const char* name) {
    for (uint32_t offset = 0; chardev_.chip >= 0 && offset < chardev_.info.lines; ++offset) {
        gpio_v2_line_info info{};
        if (line_info(static_cast<int>(offset), info) &&
            std::strncmp(info.name, name, sizeof info.name) == 0) {
            return static_cast<int>(offset);
        }
    }
    return -1;
}
