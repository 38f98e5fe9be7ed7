// SPDX-License-Identifier: MIT
// Line access through the kernel's sysfs GPIO interface: the only code that knows its layout.
#include "gpio_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// Room for the longest path or command with any int line number and value (57 bytes).
constexpr std::size_t kTextSize = 64;

// ---- The lines' records ---------------------------------------------------------------------

struct LineState {
    GpioLineRecord record;
    bool output;     // set up as an output: driven to 0 when a stop signal ends the run
    bool explained;  // a cause was printed for it; consequences are only counted
};

constexpr std::size_t kTrackedLines = 16;
std::array<LineState, kTrackedLines> lines_{};
std::size_t line_count_ = 0;
LineState untracked_{};  // lines past the tracked ones are touched but not recorded

volatile std::sig_atomic_t stop_signal_ = 0;

LineState& state_of(int gpio) {
    for (std::size_t i = 0; i < line_count_; ++i) {
        if (lines_[i].record.gpio == gpio) {
            return lines_[i];
        }
    }
    if (line_count_ == lines_.size()) {
        untracked_ = {};
        untracked_.record.gpio = gpio;
        return untracked_;
    }
    LineState& state = lines_[line_count_++];
    state.record.gpio = gpio;
    state.record.renumbered = -1;
    return state;
}

// Runs the command with the system's command processor and returns the status word as
// system() does. Unlike system(), the program does not ignore SIGINT and SIGQUIT meanwhile:
// the terminal sends them to the shell and to the program alike, and one ignored while the
// shell ends would be lost, so that Ctrl-C would not stop the routine. A shell that died of
// one of them ends the program the same way (a stop point follows).
int run_shell(const char* command) {
    char shell_name[] = "sh";
    char option[] = "-c";
    char* argv[] = {shell_name, option, const_cast<char*>(command), nullptr};
    pid_t child = 0;
    int status = 127 << 8;  // a shell that cannot be started, as system() reports it
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
        gpio_request_stop(WTERMSIG(status));
    }
    gpio_stop_point();
    return status;
}

// ---- What the kernel shows: read-only looks for the causes of failures ----------------------

constexpr const char* kUdevHint =
    "run as root, or give a group the GPIO files with the udev rule in gpio_demo's README";

// The system error as "ENAME (description)".
struct ErrorText {
    explicit ErrorText(int error) {
        const char* name = strerrorname_np(error);
        std::snprintf(text, sizeof text, "%s (%s)", name != nullptr ? name : "error",
                      std::strerror(error));
    }
    char text[96];
};

bool exists(const char* path) {
    return access(path, F_OK) == 0;
}

// Reads a small text file whole, without its trailing newline; false when it cannot be read.
bool read_text(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t count = read(fd, text, size - 1);
    close(fd);
    if (count < 0) {
        return false;
    }
    text[count] = '\0';
    if (count > 0 && text[count - 1] == '\n') {
        text[count - 1] = '\0';
    }
    return true;
}

// 0 when the file opens with these flags (and is closed again at once), else the errno.
int open_error(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

struct Chip {
    int base;
    int ngpio;
    char label[48];
};

constexpr std::size_t kMaxChips = 16;

// The chips /sys/class/gpio shows, by base.
std::span<Chip> read_chips(std::array<Chip, kMaxChips>& chips) {
    std::size_t count = 0;
    if (DIR* dir = opendir("/sys/class/gpio")) {
        while (const dirent* entry = readdir(dir)) {
            int base = 0;
            if (count == chips.size() || std::sscanf(entry->d_name, "gpiochip%d", &base) != 1) {
                continue;
            }
            char path[sizeof entry->d_name + 32];
            char text[kTextSize];
            Chip& chip = chips[count];
            chip.base = base;
            std::snprintf(path, sizeof path, "/sys/class/gpio/%s/base", entry->d_name);
            if (read_text(path, text, sizeof text)) {
                chip.base = std::atoi(text);
            }
            std::snprintf(path, sizeof path, "/sys/class/gpio/%s/ngpio", entry->d_name);
            chip.ngpio = read_text(path, text, sizeof text) ? std::atoi(text) : 0;
            std::snprintf(path, sizeof path, "/sys/class/gpio/%s/label", entry->d_name);
            if (!read_text(path, chip.label, sizeof chip.label)) {
                chip.label[0] = '\0';
            }
            ++count;
        }
        closedir(dir);
    }
    std::sort(chips.begin(), chips.begin() + count,
              [](const Chip& a, const Chip& b) { return a.base < b.base; });
    return {chips.data(), count};
}

const Chip* chip_of(std::span<const Chip> chips, int gpio) {
    for (const Chip& chip : chips) {
        if (gpio >= chip.base && gpio < chip.base + chip.ngpio) {
            return &chip;
        }
    }
    return nullptr;
}

// Kernels number a chip's lines from its base, and newer ones start the first base at 512
// where older ones started it at 0: line N of the old numbering is then the lowest base + N.
int renumbered_line(std::span<const Chip> chips, int gpio) {
    if (chips.empty() || chips.front().base <= 0 || gpio < 0) {
        return -1;
    }
    const int line = chips.front().base + gpio;
    return chip_of(chips, line) != nullptr ? line : -1;
}

// "gpiochip512 (base 512, ngpio 58, label "pinctrl-bcm2711"), ..." or a word for none.
void describe_chips(std::span<const Chip> chips, char* text, std::size_t size) {
    text[0] = '\0';
    if (chips.empty()) {
        std::snprintf(text, size, "the kernel shows no GPIO chip at all");
        return;
    }
    std::size_t used = 0;
    for (const Chip& chip : chips) {
        const int n = std::snprintf(
            text + used, size - used, "%sgpiochip%d (base %d, ngpio %d, label \"%s\")",
            used == 0 ? "the chips are " : ", ", chip.base, chip.base, chip.ngpio, chip.label);
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
}

// What /dev offers instead of sysfs: "/dev/gpiochip0 and 1 more", or "" for none.
void describe_character_devices(char* text, std::size_t size) {
    text[0] = '\0';
    int count = 0;
    if (DIR* dir = opendir("/dev")) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "gpiochip", 8) == 0) {
                if (count == 0) {
                    std::snprintf(text, size, "/dev/%.40s", entry->d_name);
                }
                ++count;
            }
        }
        closedir(dir);
    }
    if (count > 1) {
        const std::size_t used = std::strlen(text);
        std::snprintf(text + used, size - used, " and %d more", count - 1);
    }
}

// The consumer /sys/kernel/debug/gpio names for a requested line: 1 found (the name may be
// empty: a holder that gave none), 0 not listed (nobody holds it), -1 the file cannot be read
// (it needs root and a mounted debugfs).
int find_consumer(int gpio, char* consumer, std::size_t size) {
    FILE* file = std::fopen("/sys/kernel/debug/gpio", "re");
    if (file == nullptr) {
        return -1;
    }
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "gpio-%d ", gpio);
    char line[256];
    int found = 0;
    while (found == 0 && std::fgets(line, sizeof line, file) != nullptr) {
        // " gpio-529 (                    |led0                ) out hi"
        const char* at = std::strstr(line, wanted);
        const char* bar = at != nullptr ? std::strchr(at, '|') : nullptr;
        const char* close = bar != nullptr ? std::strchr(bar, ')') : nullptr;
        if (close == nullptr) {
            continue;
        }
        std::string_view name(bar + 1, static_cast<std::size_t>(close - bar - 1));
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        std::snprintf(consumer, size, "%.*s", static_cast<int>(name.size()), name.data());
        found = 1;
    }
    std::fclose(file);
    return found;
}

// Prints the cause of a line's failure once; later failures of the line are only counted.
__attribute__((format(printf, 2, 3))) void explain(LineState& state, const char* format, ...) {
    if (state.explained) {
        return;
    }
    state.explained = true;
    std::fprintf(stderr, "gpio_demo: line %d: ", state.record.gpio);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// A file of the line that could not be opened or used, with the errno that said why.
void explain_file(LineState& state, const char* path, const char* use, int error,
                  bool just_exported) {
    const ErrorText why(error);
    if (error == EACCES || error == EPERM || error == EROFS) {
        explain(state, "may not %s %s: %s: %s%s", use, path, why.text, kUdevHint,
                just_exported ? " (the line was exported just now: a udev rule may not yet "
                                "have handed its files over, so a second run may pass)"
                              : "");
    } else if (error == ENOENT) {
        explain(state,
                "%s does not exist: the line is not exported (another program may have "
                "unexported it)",
                path);
    } else {
        explain(state, "cannot %s %s: %s", use, path, why.text);
    }
}

// The export command ran and the line's directory is still missing: find out why.
void explain_missing_line(LineState& state, int gpio) {
    if (!exists("/sys/class/gpio")) {
        char devices[kTextSize];
        describe_character_devices(devices, sizeof devices);
        if (devices[0] != '\0') {
            explain(state,
                    "there is no /sys/class/gpio: this kernel has no sysfs GPIO interface "
                    "(CONFIG_GPIO_SYSFS); its lines are reached only through %s, the GPIO "
                    "character device (libgpiod's gpioinfo lists them)",
                    devices);
        } else {
            explain(state,
                    "there is no /sys/class/gpio: this kernel has no sysfs GPIO interface "
                    "(CONFIG_GPIO_SYSFS), and no /dev/gpiochip* either: no GPIO driver is "
                    "loaded");
        }
        return;
    }
    // The command's status says nothing of the kernel's reason: the same write, made
    // directly, brings back the errno.
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%d\n", gpio);
    int error = 0;
    const int fd = open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        if (write(fd, text, std::strlen(text)) < 0) {
            error = errno;
        }
        close(fd);
    }
    if (error == 0) {
        return;  // exported by the second attempt
    }
    const ErrorText why(error);
    std::array<Chip, kMaxChips> storage{};
    const std::span<Chip> chips = read_chips(storage);
    if (error == EINVAL && chip_of(chips, gpio) == nullptr) {
        char listing[512];
        describe_chips(chips, listing, sizeof listing);
        state.record.renumbered = renumbered_line(chips, gpio);
        if (state.record.renumbered >= 0) {
            explain(state,
                    "on no GPIO chip (its export gave %s); %s; counted from gpiochip%d's base, "
                    "as kernels now number the lines, the same pin would be line %d",
                    why.text, listing, chips.front().base, state.record.renumbered);
        } else {
            explain(state, "on no GPIO chip (its export gave %s); %s", why.text, listing);
        }
    } else if (error == EBUSY) {
        char consumer[64];
        const int found = find_consumer(gpio, consumer, sizeof consumer);
        if (found == 1 && consumer[0] != '\0') {
            explain(state,
                    "the kernel refused its export: %s: the line is held by \"%s\" (a kernel "
                    "driver or another program), as /sys/kernel/debug/gpio shows",
                    why.text, consumer);
        } else {
            explain(state,
                    "the kernel refused its export: %s: the line is held by a kernel driver or "
                    "another program (as root, /sys/kernel/debug/gpio names the holder)",
                    why.text);
        }
    } else if (error == EACCES || error == EPERM || error == EROFS) {
        explain(state, "may not write /sys/class/gpio/export: %s: %s", why.text, kUdevHint);
    } else {
        explain(state, "the kernel refused its export: %s", why.text);
    }
}

// Writes one configuration text (no newline) to an attribute; -1 after "open %s fail\n",
// with errno as the open left it.
int write_attribute(const char* path, const char* text) {
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        const int error = errno;
        std::printf("open %s fail\n", path);
        errno = error;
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

// A configuration file that could not be opened for writing: why, unless the line's missing
// directory was explained already.
void explain_attribute(LineState& state, const char* path, int error, bool just_exported) {
    if (!exists(path) && std::strstr(path, "/edge") != nullptr) {
        char directory[kTextSize];
        std::snprintf(directory, sizeof directory, "/sys/class/gpio/gpio%d", state.record.gpio);
        if (exists(directory)) {
            explain(state,
                    "has no edge file: the line cannot signal edges, so writing \"none\" to it "
                    "fails (polling does not need edges)");
            return;
        }
    }
    explain_file(state, path, "write", error, just_exported);
}

}  // namespace

int gpio_init(int gpio, DIRECTION direction, EDGE edge) {
    gpio_stop_point();
    LineState& state = state_of(gpio);
    state.output = state.output || direction == OUT;
    char path[kTextSize];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d", gpio);
    bool just_exported = false;
    if (access(path, F_OK) != 0) {
        char command[kTextSize];
        std::snprintf(command, sizeof command, "echo %d > /sys/class/gpio/export", gpio);
        // The outcome shows in the directory, not in the shell's status.
        run_shell(command);
        just_exported = true;
        if (access(path, F_OK) != 0) {
            explain_missing_line(state, gpio);
        }
    }

    // Any other enumerator value leaves the attribute alone.
    const char* texts[] = {direction_text(direction), edge_text(edge)};
    const char* attributes[] = {"direction", "edge"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (texts[i] == nullptr) {
            continue;
        }
        std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", gpio, attributes[i]);
        if (write_attribute(path, texts[i]) != 0) {
            explain_attribute(state, path, errno, just_exported);
            state.record.setup_failed = true;
            return -1;
        }
    }
    return 0;
}

int set_value(int gpio, const char* value) {
    gpio_stop_point();
    LineState& state = state_of(gpio);
    ++state.record.writes;
    char path[kTextSize];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        const int error = errno;
        std::printf("open %s fail, line:%d\n", path, 124);
        ++state.record.failed_writes;
        explain_file(state, path, "write", error, false);
        return 0;
    }
    // Verbatim: a format string would interpret a percent sign in the text.
    const bool failed = std::fputs(value, file) == EOF;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        std::puts("write value failed.");
        ++state.record.failed_writes;
        explain_file(state, path, "write", error, false);
        return 0;
    }
    return 1;
}

int set_value(int gpio, int value) {
    gpio_stop_point();
    LineState& state = state_of(gpio);
    ++state.record.writes;
    char command[kTextSize];
    std::snprintf(command, sizeof command, "echo %d > /sys/class/gpio/gpio%d/value", value, gpio);
    // The command processor reports its own failures on standard error.
    const int status = run_shell(command);
    if (status != 0) {
        ++state.record.failed_writes;
        if (!state.record.setup_failed && !state.explained) {
            // The shell's status hides the kernel's reason; the same write, made directly,
            // brings it back.
            char path[kTextSize];
            char text[kTextSize];
            std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
            std::snprintf(text, sizeof text, "%d\n", value);
            int error = 0;
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                error = errno;
            } else {
                error = write(fd, text, std::strlen(text)) < 0 ? errno : 0;
                close(fd);
            }
            if (error == EPERM) {
                explain(state,
                        "the kernel refused a write of its value: %s: the line is an "
                        "input (another program may have changed its direction)",
                        ErrorText(error).text);
            } else if (error != 0) {
                explain_file(state, path, "write", error, false);
            } else {
                explain(state, "the shell could not write its value (its complaint is above)");
            }
        }
    }
    return 1;
}

int read_value(int gpio) {
    gpio_stop_point();
    LineState& state = state_of(gpio);
    ++state.record.reads;
    // The path by hand: formatting it with snprintf takes a tenth of a poll on a tmpfs.
    constexpr std::string_view kDirectory = "/sys/class/gpio/gpio";
    constexpr std::string_view kValue = "/value";
    char path[kTextSize];
    kDirectory.copy(path, kDirectory.size());
    char* end = std::to_chars(path + kDirectory.size(), path + sizeof path, gpio).ptr;
    *std::copy(kValue.begin(), kValue.end(), end) = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::printf("open %s fail, line:%d\n", path, 185);
        ++state.record.failed_reads;
        if (!state.record.setup_failed) {
            explain_file(state, path, "read", error, false);
        }
        return -1;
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
        ++state.record.failed_reads;
        if (!state.record.setup_failed) {
            explain_file(state, path, "read", error, false);
        }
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
    return run_shell(command);
}

int gpio_line_records(GpioLineRecord* records, int capacity) {
    const std::size_t count =
        std::min(line_count_, static_cast<std::size_t>(std::max(capacity, 0)));
    for (std::size_t i = 0; i < count; ++i) {
        records[i] = lines_[i].record;
    }
    return static_cast<int>(count);
}

void gpio_request_stop(int signal_number) {
    stop_signal_ = signal_number;
}

void gpio_stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = gpio_request_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
}

void gpio_stop_point() {
    const int signal_number = stop_signal_;
    if (signal_number == 0) {
        return;
    }
    // Their level at the end of a normal run; written directly, as a shell may be stopped too.
    for (std::size_t i = 0; i < line_count_; ++i) {
        if (lines_[i].output) {
            char path[kTextSize];
            std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", lines_[i].record.gpio);
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t written = write(fd, "0\n", 2);
                close(fd);
            }
        }
    }
    std::fflush(stdout);
    std::signal(signal_number, SIG_DFL);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}

namespace {

// One finding of a check, on standard output; counts the problems.
struct Findings {
    int gpio;
    const char* role;
    int problems = 0;

    __attribute__((format(printf, 3, 4))) void report(const char* kind, const char* format, ...) {
        if (std::strcmp(kind, "problem") == 0) {
            ++problems;
        }
        std::printf("%s: line %d (%s): ", kind, gpio, role);
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::putchar('\n');
    }
};

void check_file(Findings& findings, const char* path, const char* what, int flags) {
    const int error = open_error(path, flags);
    if (error == 0) {
        findings.report("ok", "%s", what);
    } else if (error == EACCES || error == EPERM || error == EROFS) {
        findings.report("problem", "not %s: %s: %s", what, ErrorText(error).text, kUdevHint);
    } else {
        findings.report("problem", "not %s: %s", what, ErrorText(error).text);
    }
}

}  // namespace

int gpio_check_line(int gpio, const char* role, DIRECTION direction) {
    Findings findings{gpio, role};
    if (!exists("/sys/class/gpio")) {
        char devices[kTextSize];
        describe_character_devices(devices, sizeof devices);
        findings.report("problem",
                        "there is no /sys/class/gpio: this kernel has no sysfs GPIO interface%s%s",
                        devices[0] != '\0' ? "; its lines are reached only through " : "",
                        devices[0] != '\0' ? devices : " and no /dev/gpiochip* either");
        return findings.problems;
    }

    std::array<Chip, kMaxChips> storage{};
    const std::span<Chip> chips = read_chips(storage);
    if (const Chip* chip = chip_of(chips, gpio)) {
        findings.report("ok", "on gpiochip%d (base %d, ngpio %d, label \"%s\")", chip->base,
                        chip->base, chip->ngpio, chip->label);
    } else {
        char listing[512];
        describe_chips(chips, listing, sizeof listing);
        const int renumbered = renumbered_line(chips, gpio);
        if (renumbered >= 0) {
            findings.report("problem",
                            "on no GPIO chip; %s; counted from gpiochip%d's base the same pin "
                            "would be line %d",
                            listing, chips.front().base, renumbered);
        } else {
            findings.report("problem", "on no GPIO chip; %s", listing);
        }
    }

    char consumer[64];
    const int held = find_consumer(gpio, consumer, sizeof consumer);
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
    } else {
        findings.report("note",
                        "consumer unknown: /sys/kernel/debug/gpio cannot be read (it needs root "
                        "and a mounted debugfs)");
    }

    char path[kTextSize];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d", gpio);
    if (!exists(path)) {
        findings.report("note", "not exported: the test exports it");
        check_file(findings, "/sys/class/gpio/export", "allowed to write /sys/class/gpio/export",
                   O_WRONLY);
        return findings.problems;
    }
    findings.report("ok", "exported");

    char text[kTextSize];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio);
    if (read_text(path, text, sizeof text)) {
        findings.report("note", "direction now \"%s\"", text);
    }
    check_file(findings, path, "allowed to write its direction", O_WRONLY);

    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
    if (direction == OUT) {
        check_file(findings, path, "allowed to write its value", O_WRONLY);
    } else if (read_text(path, text, sizeof text)) {
        findings.report("ok", "value readable (reads %s)", text);
    } else {
        const int error = errno;
        findings.report("problem", "value not readable: %s%s%s", ErrorText(error).text,
                        error == EACCES ? ": " : "", error == EACCES ? kUdevHint : "");
    }

    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/edge", gpio);
    if (exists(path)) {
        findings.report("ok", "can signal edges (it has an edge file)");
    } else {
        findings.report("problem",
                        "has no edge file: it cannot signal edges, and the test's write of "
                        "\"none\" there fails");
    }
    return findings.problems;
}
