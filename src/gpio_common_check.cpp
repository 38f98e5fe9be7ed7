// SPDX-License-Identifier: MIT
// --check: what the kernel shows of a line that a test is to use, told without touching it.
#include "gpio_common_check.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "gpio_common_explain.h"
#include "gpio_common_probe.h"
#include "gpio_common_sysfs_paths.h"

// Prints what the kernel shows of one sysfs line, a finding per output line, and turns the tally
// into the check's return value. Each finding goes through report, which counts the exact kinds
// "problem" and "cannot tell" and merely prints others. gpio_sysfs_check_line works from the
// general to the particular: sysfs itself, the chip, the consumer, the export, then direction,
// value and edge. It ends early without /sys/class/gpio, and for a line not exported, whose own
// files do not exist yet.
void GpioFindings::report(const char* kind, const char* format, ...) {
    if (std::strcmp(kind, "problem") == 0) {
        ++problems;
    } else if (std::strcmp(kind, "cannot tell") == 0) {
        ++unknowns;
    }
    std::printf("%s: line %d (%s): ", kind, gpio, role);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
}

namespace {

// `what` has to read well both alone and after "not ": "allowed to write its value" becomes "not
// allowed to write its value: ..." on failure.
void check_file(GpioFindings& findings, const char* path, const char* what, int flags) {
    const int error = gpio_open_error(path, flags);
    if (error == 0) {
        findings.report("ok", "%s", what);
    } else if (error == EACCES || error == EPERM || error == EROFS) {
        // The udev hint goes only with errors of permission or a read-only mount; for others, such
        // as ENOENT, it would mislead.
        findings.report("problem", "not %s: %s: %s", what, GpioErrorText(error).text,
                        kGpioUdevHint);
    } else {
        findings.report("problem", "not %s: %s", what, GpioErrorText(error).text);
    }
}

}  // namespace

int gpio_sysfs_check_line(int gpio, const char* role, DIRECTION direction) {
    GpioFindings findings{gpio, role};
    if (!gpio_path_exists(kSysfsGpio)) {
        char why[256];
        gpio_describe_missing_sysfs(why, sizeof why);
        findings.report("problem", "%s", why);
        // A single problem is the whole result here, since every later step would fail for this
        // same reason.
        return findings.problems;
    }

    // A span owns no elements, so the array stays in this scope for as long as `chips` is used.
    std::array<GpioChip, kMaxGpioChips> storage{};
    const std::span<GpioChip> chips = gpio_read_chips(storage);
    if (const GpioChip* chip = gpio_chip_of(chips, gpio)) {
        // sysfs names a chip after its base, hence the base printed twice: base 512 is
        // gpiochip512.
        findings.report("ok", "on gpiochip%d (base %d, ngpio %d, label \"%s\")", chip->base,
                        chip->base, chip->ngpio, chip->label);
    } else {
        char listing[704];
        gpio_describe_line_off_chips(chips, gpio, listing, sizeof listing);
        findings.report("problem", "on no GPIO chip; %s", listing);
    }

    const bool exported = gpio_path_exists(sysfs_line_path(gpio).c_str());
    char consumer[64];
    // Three outcomes: 1 is held, 0 is free, anything else means the consumer could not be found
    // out.
    const int held = gpio_find_consumer(gpio, consumer, sizeof consumer);
    // The nameless holder comes first: an empty name also differs from "sysfs" and would be told
    // as held by "".
    if (held == 1 && consumer[0] == '\0') {
        findings.report("problem",
                        "held by a kernel driver or another program that gave no name: its "
                        "export fails with EBUSY");
    } else if (held == 1 && std::strcmp(consumer, "sysfs") != 0) {
        findings.report("problem",
                        "held by \"%s\" (a kernel driver or another program): its export "
                        "fails with EBUSY",
                        consumer);
    } else if (held == 1) {
        findings.report("ok", "held by sysfs (exported)");
    } else if (held == 0) {
        findings.report("ok", "no consumer holds it (/sys/kernel/debug/gpio)");
    } else if (exported) {
        // An export succeeds only when sysfs gets the line, so this settles the holder even where
        // debugfs cannot be read.
        findings.report("ok", "held by sysfs (exported), so by nobody else");
    } else {
        findings.report("cannot tell",
                        "whether a kernel driver or another program holds it: "
                        "/sys/kernel/debug/gpio cannot be read (it needs root and a mounted "
                        "debugfs); if one does, the test's export fails with EBUSY");
    }

    const char* wanted = direction == OUT ? "out" : "in";
    if (!exported) {
        findings.report("note", "not exported: the test exports it");
        const SysfsText export_path = sysfs_gpio_path("export");
        // "allowed to write " is 17 characters, so the extra 32 hold it and the terminator beside
        // the longest path.
        char what[SysfsText::kCapacity + 32];
        std::snprintf(what, sizeof what, "allowed to write %s", export_path.c_str());
        check_file(findings, export_path.c_str(), what, O_WRONLY);
        // Reported on every pass through this branch, so a line not exported gives its problem
        // count or kGpioCheckCannotTell, not 0.
        findings.report("cannot tell",
                        "whether the kernel takes its direction \"%s\" and whether it can signal "
                        "edges (without an edge file the test's write of \"none\" fails): both "
                        "show once it is exported",
                        wanted);
        return findings.result();
    }
    findings.report("ok", "exported");

    // Shared by the direction and the value: the comparison with `wanted` must come before the
    // value is read over it.
    char text[64];
    const SysfsText direction_path = sysfs_line_path(gpio, "direction");
    const bool direction_known = gpio_read_text(direction_path.c_str(), text, sizeof text);
    if (direction_known) {
        findings.report("note", "direction now \"%s\"", text);
    }
    check_file(findings, direction_path.c_str(), "allowed to write its direction", O_WRONLY);
    if (direction_known && std::strcmp(text, wanted) != 0) {
        // A driver may refuse a change (a pin that is input only, an expander on a broken
        // bus); only the write shows it.
        findings.report("cannot tell",
                        "whether the kernel lets its direction change from \"%s\" to \"%s\": "
                        "only the test's write shows it",
                        text, wanted);
    }

    const SysfsText value_path = sysfs_line_path(gpio, "value");
    if (direction == OUT) {
        check_file(findings, value_path.c_str(), "allowed to write its value", O_WRONLY);
    } else if (gpio_read_text(value_path.c_str(), text, sizeof text)) {
        findings.report("ok", "value readable (reads %s)", text);
    } else {
        // Kept at once, because the calls that build the report may change errno.
        const int error = errno;
        findings.report("problem", "value not readable: %s%s%s", GpioErrorText(error).text,
                        error == EACCES ? ": " : "", error == EACCES ? kGpioUdevHint : "");
    }

    // Asked of outputs too, since the test writes "none" to the edge file whatever the direction.
    if (gpio_path_exists(sysfs_line_path(gpio, "edge").c_str())) {
        findings.report("ok", "can signal edges (it has an edge file)");
    } else {
        findings.report("problem",
                        "has no edge file: it cannot signal edges, and the test's write of "
                        "\"none\" there fails");
    }
    return findings.result();
}
