// SPDX-License-Identifier: MIT
// The records of the lines the module touched, and the stop that a signal asks for.
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gpio_common.h"
#include "gpio_common_access.h"
#include "gpio_common_shell.h"

namespace {

constexpr std::size_t kTrackedLines = 16;
std::array<GpioLineState, kTrackedLines> lines_{};
std::size_t line_count_ = 0;
GpioLineState untracked_{};  // lines past the tracked ones are touched but not recorded

volatile std::sig_atomic_t stop_signal_ = 0;

// The record of the line if it has one, else null; makes none.
GpioLineState* find_line(int gpio) {
    for (std::size_t i = 0; i < line_count_; ++i) {
        if (lines_[i].record.gpio == gpio) {
            return &lines_[i];
        }
    }
    return nullptr;
}

}  // namespace

GpioLineState& gpio_line_state(int gpio) {
    if (GpioLineState* found = find_line(gpio)) {
        return *found;
    }
    GpioLineState& state = line_count_ == lines_.size() ? untracked_ : lines_[line_count_++];
    state = {};
    state.record.gpio = gpio;
    state.record.renumbered = -1;
    return state;
}

namespace {

// A text put together piece by piece in a fixed buffer; what does not fit is cut off.
struct SummaryText {
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
        used = std::min(sizeof text - 1, used + static_cast<std::size_t>(std::max(n, 0)));
    }
    char text[2048] = {};
    std::size_t used = 0;
};

}  // namespace

bool gpio_report_failures() {
    gpio_report_shell_repeats();
    SummaryText summary;
    SummaryText renumbered;
    bool any_failed = false;
    bool any_renumbered = false;
    for (std::size_t i = 0; i < line_count_; ++i) {
        const GpioLineRecord& record = lines_[i].record;
        renumbered.add("%s%d", i == 0 ? "" : ",",
                       record.renumbered >= 0 ? record.renumbered : record.gpio);
        any_renumbered = any_renumbered || record.renumbered >= 0;
        if (!record.setup_failed && record.failed_reads == 0 && record.failed_writes == 0) {
            continue;
        }
        summary.add("%sline %d:", any_failed ? "; " : " ", record.gpio);
        any_failed = true;
        const char* separator = " ";
        if (record.setup_failed) {
            summary.add(" set-up failed");
            separator = ", ";
        }
        if (record.failed_reads > 0) {
            summary.add("%s%ld of %ld reads failed", separator, record.failed_reads, record.reads);
            separator = ", ";
        }
        if (record.failed_writes > 0) {
            summary.add("%s%ld of %ld writes failed", separator, record.failed_writes,
                        record.writes);
        }
    }
    if (!any_failed) {
        return false;
    }
    if (any_renumbered) {
        summary.add("; numbered as this kernel numbers them, the lines would be --lines %s",
                    renumbered.text);
    }
    std::fprintf(stderr, "gpio_demo: the test did not pass:%s\n", summary.text);
    return true;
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
    // Their level at the end of a normal run.
    for (std::size_t i = 0; i < line_count_; ++i) {
        if (lines_[i].output) {
            gpio_line_access().stop_output(lines_[i]);
        }
    }
    std::fflush(stdout);
    // The summary is printed here, in the program's own flow, not in the signal's handler.
    gpio_report_failures();
    std::signal(signal_number, SIG_DFL);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}
