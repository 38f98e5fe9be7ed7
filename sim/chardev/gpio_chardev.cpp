// SPDX-License-Identifier: MIT
#include "gpio_chardev.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "board/board.h"
#include "board/caller_memory.h"
#include "clock/simclock_layout.h"

namespace simboard {

// A request's descriptor: the end the board keeps, and what the events need.
struct GpioChardev::Request {
    // The last shared_ptr to go closes the board's end, and the program then reads end of file on
    // its own end. A call in request_ioctl that still holds a copy puts this off until it returns.
    ~Request() {
        if (write_fd >= 0) {
            ::close(write_fd);
        }
    }
    int write_fd = -1;
    std::string link;  // the program's end as /proc shows it, "socket:[INODE]"
    uint64_t board_id = 0;
    std::string path;
    int chip = 0;
    // In the order the program listed them. The position here, not the offset, is the line's bit
    // in value masks and in a v2 attribute's mask: for offsets {5, 9}, bit 1 is offset 9.
    std::vector<int> offsets;
    // Decides which ioctls request_ioctl accepts: kV2 takes only the v2 ones; both v1 kinds can
    // read values, but only kHandle can set values or be reconfigured.
    enum class Abi { kV2, kHandle, kEvent } abi = Abi::kV2;
    bool output = false;  // v1 handles: their lines' direction
    // Event numbering, touched only as the board delivers edges (with its lock held).
    uint32_t seqno = 0;
    std::vector<uint32_t> line_seqno;
};

// A chip descriptor that watches line info: its place was taken by a socket of the board.
struct GpioChardev::Watch {
    ~Watch() {
        if (write_fd >= 0) {
            ::close(write_fd);
        }
    }
    int write_fd = -1;
    std::string link;
    int chip = 0;
    bool v2 = true;  // the first watch fixes the ABI of the descriptor's events
    // An offset is in here once: a second watch of a line and an unwatch of a line that is not
    // here both give -EBUSY.
    std::set<int> offsets;
};

namespace {

constexpr uint32_t kNumber(uint32_t request) {
    return request & 0xffffffffU;
}

// The uAPI's ioctl numbers, as the filter passes their low 32 bits.
constexpr uint32_t kChipInfo = GPIO_GET_CHIPINFO_IOCTL;
constexpr uint32_t kUnwatch = GPIO_GET_LINEINFO_UNWATCH_IOCTL;
constexpr uint32_t kV2LineInfo = GPIO_V2_GET_LINEINFO_IOCTL;
constexpr uint32_t kV2Watch = GPIO_V2_GET_LINEINFO_WATCH_IOCTL;
constexpr uint32_t kV2Line = GPIO_V2_GET_LINE_IOCTL;
constexpr uint32_t kV2SetConfig = GPIO_V2_LINE_SET_CONFIG_IOCTL;
constexpr uint32_t kV2GetValues = GPIO_V2_LINE_GET_VALUES_IOCTL;
constexpr uint32_t kV2SetValues = GPIO_V2_LINE_SET_VALUES_IOCTL;
constexpr uint32_t kV1LineInfo = GPIO_GET_LINEINFO_IOCTL;
constexpr uint32_t kV1Watch = GPIO_GET_LINEINFO_WATCH_IOCTL;
constexpr uint32_t kV1Handle = GPIO_GET_LINEHANDLE_IOCTL;
constexpr uint32_t kV1Event = GPIO_GET_LINEEVENT_IOCTL;
constexpr uint32_t kV1GetValues = GPIOHANDLE_GET_LINE_VALUES_IOCTL;
constexpr uint32_t kV1SetValues = GPIOHANDLE_SET_LINE_VALUES_IOCTL;
constexpr uint32_t kV1SetConfig = GPIOHANDLE_SET_CONFIG_IOCTL;

// Returns nullptr for the requests that read or write values and for unknown numbers; the callers
// then log the bare number, as for GPIOHANDLE_SET_LINE_VALUES_IOCTL on an event descriptor.
const char* request_name(uint32_t request) {
    switch (request) {
        case kChipInfo:
            return "GPIO_GET_CHIPINFO_IOCTL";
        case kUnwatch:
            return "GPIO_GET_LINEINFO_UNWATCH_IOCTL";
        case kV2LineInfo:
            return "GPIO_V2_GET_LINEINFO_IOCTL";
        case kV2Watch:
            return "GPIO_V2_GET_LINEINFO_WATCH_IOCTL";
        case kV2Line:
            return "GPIO_V2_GET_LINE_IOCTL";
        case kV2SetConfig:
            return "GPIO_V2_LINE_SET_CONFIG_IOCTL";
        case kV1LineInfo:
            return "GPIO_GET_LINEINFO_IOCTL";
        case kV1Watch:
            return "GPIO_GET_LINEINFO_WATCH_IOCTL";
        case kV1Handle:
            return "GPIO_GET_LINEHANDLE_IOCTL";
        case kV1Event:
            return "GPIO_GET_LINEEVENT_IOCTL";
        case kV1SetConfig:
            return "GPIOHANDLE_SET_CONFIG_IOCTL";
        default:
            return nullptr;
    }
}

// Cuts text to N - 1 bytes so that a zero ends it: with the uAPI's 32-byte names, a 40-byte label
// keeps its first 31. The memset also clears the bytes after a short name.
template <size_t N>
void copy_name(char (&into)[N], const std::string& text) {
    std::memset(into, 0, N);
    std::memcpy(into, text.data(), std::min(text.size(), N - 1));
}

// A program may fill the whole array and leave no zero at its end, so the length is bounded by N.
template <size_t N>
std::string name_of(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

template <typename T>
bool all_zero(const T& field) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&field);
    return std::all_of(bytes, bytes + sizeof(field), [](unsigned char b) { return b == 0; });
}

constexpr uint64_t kV2Direction = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kV2Edges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t kV2Drive = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t kV2Bias = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                             GPIO_V2_LINE_FLAG_BIAS_DISABLED;
// The flags a program may ask for. GPIO_V2_LINE_FLAG_USED is left out, since it only reports a
// state: a request that sets it gets -EINVAL. The HTE clock is in, so that validate_v2_flags can
// answer it with an error of its own.
constexpr uint64_t kV2Valid = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kV2Direction | kV2Edges | kV2Drive |
                              kV2Bias | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                              GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

// gpio_v2_line_flags_validate.
int validate_v2_flags(uint64_t flags) {
    if ((flags & ~kV2Valid) != 0) {
        return -EINVAL;
    }
    if ((flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) != 0) {
        return -EOPNOTSUPP;  // no hardware timestamping engine
    }
    // Comparing with the whole mask catches both bits set: input with output, or open drain with
    // open source. One of them, or neither, passes.
    if ((flags & kV2Direction) == kV2Direction || (flags & kV2Drive) == kV2Drive) {
        return -EINVAL;
    }
    if ((flags & kV2Edges) != 0 && (flags & GPIO_V2_LINE_FLAG_INPUT) == 0) {
        return -EINVAL;
    }
    if ((flags & kV2Drive) != 0 && (flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0) {
        return -EINVAL;
    }
    if ((flags & kV2Bias) != 0 && (flags & kV2Direction) == 0) {
        return -EINVAL;
    }
    // bias & (bias - 1) clears the lowest set bit, so something remains only if two or more are
    // set. Pull-up with pull-down is 0x300 & 0x2ff = 0x200 and is refused; pull-up alone is 0x100
    // & 0xff = 0, and no bias gives 0 as well.
    uint64_t bias = flags & kV2Bias;
    return (bias & (bias - 1)) != 0 ? -EINVAL : 0;
}

Bias bias_of(bool disabled, bool pull_up, bool pull_down) {
    return disabled    ? Bias::kDisabled
           : pull_up   ? Bias::kPullUp
           : pull_down ? Bias::kPullDown
                       : Bias::kAsIs;
}

// One line's configuration from a v2 config: the first attribute whose mask holds the line
// wins, as gpiolib-cdev.c takes them.
LineConfig v2_line_config(const gpio_v2_line_config& config, size_t index) {
    // The common flags hold unless an attribute for this line replaces them as a whole; the two
    // are not combined. With config.flags asking for a pulled-up input and an attribute of just
    // GPIO_V2_LINE_FLAG_OUTPUT, the line is an output with bias kAsIs.
    uint64_t flags = config.flags;
    bool value = false;
    uint32_t debounce = 0;
    bool have_flags = false;
    bool have_value = false;
    bool have_debounce = false;
    for (uint32_t a = 0; a < config.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; ++a) {
        const gpio_v2_line_config_attribute& attribute = config.attrs[a];
        // Bit `index` stands for the line's place in the request, from 0 to 63, not for its offset
        // on the chip. The shift is done in 64 bits because a request may have GPIO_V2_LINES_MAX
        // (64) lines.
        if ((attribute.mask & (uint64_t{1} << index)) == 0) {
            continue;
        }
        if (attribute.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && !have_flags) {
            flags = attribute.attr.flags;
            have_flags = true;
        } else if (attribute.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && !have_value) {
            value = (attribute.attr.values & (uint64_t{1} << index)) != 0;
            have_value = true;
        } else if (attribute.attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE && !have_debounce) {
            debounce = attribute.attr.debounce_period_us;
            have_debounce = true;
        }
    }
    LineConfig line;
    line.direction = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0  ? LineConfig::Direction::kOutput
                     : (flags & GPIO_V2_LINE_FLAG_INPUT) != 0 ? LineConfig::Direction::kInput
                                                              : LineConfig::Direction::kAsIs;
    line.value = value ? 1 : 0;
    line.active_low = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    line.bias = bias_of((flags & GPIO_V2_LINE_FLAG_BIAS_DISABLED) != 0,
                        (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) != 0,
                        (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) != 0);
    line.drive = (flags & GPIO_V2_LINE_FLAG_OPEN_DRAIN) != 0    ? Drive::kOpenDrain
                 : (flags & GPIO_V2_LINE_FLAG_OPEN_SOURCE) != 0 ? Drive::kOpenSource
                                                                : Drive::kPushPull;
    line.rising = (flags & GPIO_V2_LINE_FLAG_EDGE_RISING) != 0;
    line.falling = (flags & GPIO_V2_LINE_FLAG_EDGE_FALLING) != 0;
    line.realtime_clock = (flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0;
    line.debounce_us = line.direction == LineConfig::Direction::kInput ? debounce : 0;
    return line;
}

// gpio_v2_line_config_validate, and each line's configuration.
int v2_configs(const gpio_v2_line_config& config, size_t lines, std::vector<LineConfig>& out) {
    if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !all_zero(config.padding)) {
        return -EINVAL;
    }
    for (uint32_t a = 0; a < GPIO_V2_LINE_NUM_ATTRS_MAX; ++a) {
        // The attributes past num_attrs are zero throughout.
        if (a < config.num_attrs ? !all_zero(config.attrs[a].attr.padding)
                                 : !all_zero(config.attrs[a])) {
            return -EINVAL;
        }
    }
    out.clear();
    // Each line's own flags are worked out as v2_line_config does, first match wins, and then
    // validated. The common flags are judged only through the lines that use them, so a bad
    // combination that every line overrides does not fail the configuration.
    for (size_t i = 0; i < lines; ++i) {
        uint64_t flags = config.flags;
        bool found_flags = false;
        bool debounced = false;
        for (uint32_t a = 0; a < config.num_attrs; ++a) {
            if ((config.attrs[a].mask & (uint64_t{1} << i)) == 0) {
                continue;
            }
            if (config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && !found_flags) {
                flags = config.attrs[a].attr.flags;
                found_flags = true;
            }
            debounced = debounced || config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        }
        // On an error out holds only the lines before the bad one; both callers return without
        // using it.
        if (int rc = validate_v2_flags(flags); rc < 0) {
            return rc;
        }
        // A debounce period, even of 0, needs a line asked to be an input.
        if (debounced && (flags & GPIO_V2_LINE_FLAG_INPUT) == 0) {
            return -EINVAL;
        }
        out.push_back(v2_line_config(config, i));
    }
    return 0;
}

constexpr uint32_t kV1Direction = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT;
constexpr uint32_t kV1Drive = GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;
constexpr uint32_t kV1Bias = GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                             GPIOHANDLE_REQUEST_BIAS_DISABLE;
constexpr uint32_t kV1Valid = kV1Direction | GPIOHANDLE_REQUEST_ACTIVE_LOW | kV1Drive | kV1Bias;

// linehandle_validate_flags.
int validate_v1_flags(uint32_t flags) {
    if ((flags & ~kV1Valid) != 0 || (flags & kV1Direction) == kV1Direction ||
        (flags & kV1Drive) == kV1Drive) {
        return -EINVAL;
    }
    if ((flags & kV1Drive) != 0 && (flags & GPIOHANDLE_REQUEST_OUTPUT) == 0) {
        return -EINVAL;
    }
    if ((flags & kV1Bias) != 0 && (flags & kV1Direction) == 0) {
        return -EINVAL;
    }
    uint32_t bias = flags & kV1Bias;
    return (bias & (bias - 1)) != 0 ? -EINVAL : 0;
}

// A v1 request has one flags word for all its lines, so for a handle only value differs from line
// to line. Edges stay at LineConfig's defaults; get_lineevent sets them afterwards.
LineConfig v1_line_config(uint32_t flags, int value) {
    LineConfig line;
    line.direction = (flags & GPIOHANDLE_REQUEST_OUTPUT) != 0  ? LineConfig::Direction::kOutput
                     : (flags & GPIOHANDLE_REQUEST_INPUT) != 0 ? LineConfig::Direction::kInput
                                                               : LineConfig::Direction::kAsIs;
    line.value = value != 0 ? 1 : 0;
    line.active_low = (flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0;
    line.bias = bias_of((flags & GPIOHANDLE_REQUEST_BIAS_DISABLE) != 0,
                        (flags & GPIOHANDLE_REQUEST_BIAS_PULL_UP) != 0,
                        (flags & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) != 0);
    line.drive = (flags & GPIOHANDLE_REQUEST_OPEN_DRAIN) != 0    ? Drive::kOpenDrain
                 : (flags & GPIOHANDLE_REQUEST_OPEN_SOURCE) != 0 ? Drive::kOpenSource
                                                                 : Drive::kPushPull;
    return line;
}

void fill_v2_info(const LineInfo& line, int offset, gpio_v2_line_info& info) {
    // info still holds what the program passed in, so it is cleared before the answer goes in; the
    // offset comes in by value and is put back.
    std::memset(&info, 0, sizeof info);
    copy_name(info.name, line.name);
    copy_name(info.consumer, line.consumer);
    info.offset = static_cast<uint32_t>(offset);
    uint64_t flags = line.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    flags |= line.used ? GPIO_V2_LINE_FLAG_USED : 0;
    flags |= line.active_low ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0;
    flags |= line.drive == Drive::kOpenDrain    ? GPIO_V2_LINE_FLAG_OPEN_DRAIN
             : line.drive == Drive::kOpenSource ? GPIO_V2_LINE_FLAG_OPEN_SOURCE
                                                : 0;
    flags |= line.bias == Bias::kPullUp     ? GPIO_V2_LINE_FLAG_BIAS_PULL_UP
             : line.bias == Bias::kPullDown ? GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN
             : line.bias == Bias::kDisabled ? GPIO_V2_LINE_FLAG_BIAS_DISABLED
                                            : 0;
    flags |= line.rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : 0;
    flags |= line.falling ? GPIO_V2_LINE_FLAG_EDGE_FALLING : 0;
    flags |= line.realtime_clock ? GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME : 0;
    info.flags = flags;
    // The period travels as an attribute, since the flags have no bit for it; without debounce
    // num_attrs stays 0.
    if (line.debounce_us != 0) {
        info.num_attrs = 1;
        info.attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        info.attrs[0].debounce_period_us = line.debounce_us;
    }
}

void fill_v1_info(const LineInfo& line, int offset, gpioline_info& info) {
    std::memset(&info, 0, sizeof info);
    copy_name(info.name, line.name);
    copy_name(info.consumer, line.consumer);
    info.line_offset = static_cast<uint32_t>(offset);
    // v1 tells a line in use by GPIOLINE_FLAG_KERNEL and an input by the absence of
    // GPIOLINE_FLAG_IS_OUT. It has no place for edges, event clock or debounce, so those are left
    // out.
    uint32_t flags = line.used ? GPIOLINE_FLAG_KERNEL : 0;
    flags |= line.output ? GPIOLINE_FLAG_IS_OUT : 0;
    flags |= line.active_low ? GPIOLINE_FLAG_ACTIVE_LOW : 0;
    flags |= line.drive == Drive::kOpenDrain    ? GPIOLINE_FLAG_OPEN_DRAIN
             : line.drive == Drive::kOpenSource ? GPIOLINE_FLAG_OPEN_SOURCE
                                                : 0;
    flags |= line.bias == Bias::kPullUp     ? GPIOLINE_FLAG_BIAS_PULL_UP
             : line.bias == Bias::kPullDown ? GPIOLINE_FLAG_BIAS_PULL_DOWN
             : line.bias == Bias::kDisabled ? GPIOLINE_FLAG_BIAS_DISABLE
                                            : 0;
    info.flags = flags;
}

// The link names the socket's inode, so descriptors that share the socket, such as duplicated or
// inherited ones, give the same text. That makes it usable as the key of by_link_. readlink adds
// no ending zero, hence the length from n; a failure gives an empty string.
std::string descriptor_link(int fd) {
    char link[64];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Whether the program still holds its end of a pair (a descriptor not made yet counts).
bool still_open(int board_fd) {
    // With no events asked for, poll still reports POLLHUP and POLLERR. The shutdown in make_pair
    // leaves this end readable at end of file, but that shows as POLLIN and is not reported;
    // POLLHUP comes once the program's last copy of its end is closed.
    pollfd end{board_fd, 0, 0};
    return board_fd < 0 || ::poll(&end, 1, 0) == 0 || (end.revents & (POLLHUP | POLLERR)) == 0;
}

// Sends one event or change; an event that finds the buffer full is lost, as the kernel's
// buffer loses events when nobody reads, and one for a program gone is dropped.
void send_record(int fd, const void* record, size_t size) {
    (void)!::send(fd, record, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// A connected pair of Unix stream sockets: the program's end and the board's. The
// program's peer is the board's listening socket, whose abstract name tells the virtual
// clock's library that a wait on the descriptor is a wait on the board.
bool GpioChardev::make_pair(int fds[2]) {
    // The listener is made at the first call and kept for the later ones. Its name carries the
    // process id, so simulators running side by side do not collide.
    if (listener_ < 0) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name =
            std::string(simclock::kBoardSocketPrefix) + std::to_string(getpid());
        // sun_path[0] stays 0, which puts the name in Linux's abstract namespace: no file is made
        // and nothing has to be removed. Every byte within the address length belongs to such a
        // name, so the size covers just the zero and the name.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        listener_size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        listener_address_ = address;
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<const sockaddr*>(&address), listener_size_) != 0 ||
            listen(listener_, 8) != 0) {
            // close may change errno, and the callers return -errno, so the first error is kept
            // and put back. listener_ goes back to -1 so that the next call tries again.
            int error = errno;
            if (listener_ >= 0) {
                ::close(listener_);
            }
            listener_ = -1;
            errno = error;
            return false;
        }
    }
    fds[0] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[0] < 0) {
        return false;
    }
    // A connect to a listening Unix stream socket returns as soon as the connection is queued, so
    // one thread can connect and then accept. Only the board's end is non-blocking; the program's
    // end stays blocking, so a read on it waits for an event.
    if (connect(fds[0], reinterpret_cast<const sockaddr*>(&listener_address_), listener_size_) !=
            0 ||
        (fds[1] = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) < 0) {
        int error = errno;
        ::close(fds[0]);
        errno = error;
        return false;
    }
    // The program only reads its end.
    shutdown(fds[0], SHUT_WR);
    return true;
}

std::string chip_node_path(int chip) {
    return "/dev/gpiochip" + std::to_string(chip);
}

GpioChardev::GpioChardev(Board& board) : board_(board) {
    // The change's number goes out unchanged as the event_type of the uAPI's records, so
    // LineChange must keep the uAPI's values. info passes through on_line_change as const void*
    // and is cast back there to LineInfo.
    board_.set_line_change_observer(
        [this](int chip, int offset, LineChange change, int64_t t_ns, const LineInfo& info) {
            on_line_change(chip, offset, static_cast<int>(change), t_ns, &info);
        });
}

GpioChardev::~GpioChardev() {
    // The observer holds this, so it has to go before the members do.
    board_.set_line_change_observer(nullptr);
}

// Tells what a descriptor stands for from its /proc link: a chip's path, a socket standing in for
// a watched chip, or a request. For anything else the default Target is returned.
GpioChardev::Target GpioChardev::target_of(const std::string& link) {
    Target target;
    const std::string prefix = "/dev/gpiochip";
    if (link.starts_with(prefix)) {
        const std::string digits = link.substr(prefix.size());
        // At most five digits, so stoi cannot overflow; a longer or non-numeric rest is no chip.
        // The number must also be below the count of chips, which chip_ioctl and watch rely on
        // when they index the list.
        if (!digits.empty() && digits.size() < 6 &&
            std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            int chip = std::stoi(digits);
            if (static_cast<size_t>(chip) < board_.chip_list().size()) {
                target.kind = Target::Kind::kChip;
                target.chip = chip;
            }
        }
        return target;
    }
    std::lock_guard lock(mutex_);
    auto found = by_link_.find(link);
    if (found == by_link_.end()) {
        return target;
    }
    // Requests and watches share one run of ids, so an id found in watches_ cannot be a request's.
    // The socket of a watch still acts as its chip, and handle lets watch() find the offsets it
    // already has.
    if (auto watch = watches_.find(found->second); watch != watches_.end()) {
        target.kind = Target::Kind::kChip;
        target.chip = watch->second->chip;
        target.handle = found->second;
    } else {
        target.kind = Target::Kind::kRequest;
        target.handle = found->second;
    }
    return target;
}

// caller_fd and install matter only for a chip, where a call can make a descriptor or replace the
// program's own. Any other target goes by its handle, and request_ioctl answers -EBADF for a
// handle it does not know.
int GpioChardev::ioctl(const Target& target, int caller_fd, uint32_t request, uint64_t argument,
                       CallerMemory& memory, const InstallFd& install) {
    request = kNumber(request);
    if (target.kind == Target::Kind::kChip) {
        return chip_ioctl(target.chip, target.handle, caller_fd, request, argument, memory,
                          install);
    }
    return request_ioctl(target.handle, request, argument, memory);
}

int GpioChardev::chip_ioctl(int chip, uint64_t watch_id, int caller_fd, uint32_t request,
                            uint64_t argument, CallerMemory& memory, const InstallFd& install) {
    const std::string path = chip_node_path(chip);
    // Takes a positive errno, or 0 for success, and returns the board's answer as the result of
    // the ioctl. line is the chip's base plus the offset, not the offset alone, and is logged only
    // when given.
    auto logged = [&](int error, int line = -1) {
        LogFields fields{{"t_ns", board_.time_now()}, {"op", "ioctl"}, {"path", path}};
        const char* name = request_name(request);
        fields.set("request", name != nullptr ? LogValue(name) : LogValue(request));
        if (line >= 0) {
            fields.set("line", line);
        }
        return board_.log_chardev(std::move(fields), error);
    };
    // desc refers into this local list, so the list has to live as long as the call.
    const std::vector<ChipDesc> chips = board_.chip_list();
    const ChipDesc& desc = chips[static_cast<size_t>(chip)];
    switch (request) {
        case kChipInfo: {
            gpiochip_info info{};
            copy_name(info.name, "gpiochip" + std::to_string(chip));
            copy_name(info.label, desc.label);
            info.lines = static_cast<uint32_t>(desc.ngpio);
            if (memory.write(argument, &info, sizeof info) < 0) {
                return logged(EFAULT);
            }
            return logged(0);
        }
        case kV2LineInfo:
        case kV1LineInfo: {
            const bool v2 = request == kV2LineInfo;
            gpio_v2_line_info v2_info{};
            gpioline_info v1_info{};
            void* info = v2 ? static_cast<void*>(&v2_info) : static_cast<void*>(&v1_info);
            const size_t size = v2 ? sizeof v2_info : sizeof v1_info;
            if (memory.read(argument, info, size) < 0) {
                return logged(EFAULT);
            }
            const uint32_t offset = v2 ? v2_info.offset : v1_info.line_offset;
            if (v2 && !all_zero(v2_info.padding)) {
                return logged(EINVAL);
            }
            LineInfo line;
            // Compared unsigned and before the cast to int: 0xffffffff is refused here instead of
            // turning into -1.
            if (offset >= static_cast<uint32_t>(desc.ngpio) ||
                board_.line_info(chip, static_cast<int>(offset), line) < 0) {
                return logged(EINVAL);
            }
            if (v2) {
                fill_v2_info(line, static_cast<int>(offset), v2_info);
            } else {
                fill_v1_info(line, static_cast<int>(offset), v1_info);
            }
            if (memory.write(argument, info, size) < 0) {
                return logged(EFAULT);
            }
            // A line with offset 4 on a chip with base 512 is logged as 516.
            return logged(0, desc.base + static_cast<int>(offset));
        }
        case kV2Watch:
        case kV1Watch:
        case kUnwatch: {
            // watch() returns negative errnos and does not log; the sign is turned here for
            // logged(). For an unwatch the v2 argument is false but plays no part.
            int rc = watch(chip, watch_id, caller_fd, request == kV2Watch, request, argument,
                           memory, install);
            return logged(rc < 0 ? -rc : 0);
        }
        case kV2Line:
            return get_line(chip, argument, memory, install);
        case kV1Handle:
            return get_linehandle(chip, argument, memory, install);
        case kV1Event:
            return get_lineevent(chip, argument, memory, install);
        default:
            return logged(EINVAL);
    }
}

int GpioChardev::start_request(std::shared_ptr<Request> request, const InstallFd& install,
                               int& fd) {
    int fds[2];
    if (!make_pair(fds)) {
        return -errno;
    }
    request->write_fd = fds[1];
    // Read while fds[0] is still open here; the copy installed in the program is the same socket
    // and so has the same link.
    request->link = descriptor_link(fds[0]);
    request->line_seqno.assign(request->offsets.size(), 0);
    // -1 asks for a new descriptor number, where watch() names the one to replace. The board's own
    // copy is closed next: left open, it would keep the hang-up from showing when the program
    // closes its end.
    fd = install(fds[0], -1);
    ::close(fds[0]);
    // hold() already has the lines from the board, so a failed install gives them back. The
    // request is not registered yet, and its end of the pair closes when the caller's pointer
    // goes.
    if (fd < 0) {
        board_.release_lines(request->board_id);
        return fd;
    }
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    by_link_[request->link] = id;
    requests_[id] = std::move(request);
    return 0;
}

namespace {

// The event a request's descriptor reads for an edge, in the request's ABI.
void write_event(int fd, bool v2, const LineEdge& edge, int64_t stamp, uint32_t seqno,
                 uint32_t line_seqno) {
    // The v1 record holds only a time and the edge, so the offset and both sequence numbers are
    // dropped there. The v2 struct starts zeroed, so its padding field reaches the program as 0.
    if (v2) {
        gpio_v2_line_event event{};
        event.timestamp_ns = static_cast<uint64_t>(stamp);
        event.id = edge.rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
        event.offset = static_cast<uint32_t>(edge.offset);
        event.seqno = seqno;
        event.line_seqno = line_seqno;
        send_record(fd, &event, sizeof event);
    } else {
        gpioevent_data event{};
        event.timestamp = static_cast<uint64_t>(stamp);
        event.id = edge.rising ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
        send_record(fd, &event, sizeof event);
    }
}

}  // namespace

int GpioChardev::refuse(const std::string& path, const char* request, int error) {
    return board_.log_chardev(
        {{"t_ns", board_.time_now()}, {"op", "ioctl"}, {"path", path}, {"request", request}},
        error);
}

// Requests the lines first, because that fills in held->board_id, which start_request needs to
// give the lines back if the install fails. The board also gets a test of whether the program
// still has its end open; until start_request has made the pair, write_fd is -1 and the test says
// yes.
int GpioChardev::hold(const std::shared_ptr<Request>& held, const std::vector<LineConfig>& configs,
                      const std::string& consumer, std::function<void(const LineEdge&)> on_edge,
                      const InstallFd& install, int& fd) {
    Request* events = held.get();
    if (int rc = board_.request_lines(
            held->path, held->chip, held->offsets, configs, consumer, std::move(on_edge),
            [events] { return still_open(events->write_fd); }, held->board_id);
        rc < 0) {
        return rc;
    }
    return start_request(held, install, fd);
}

int GpioChardev::get_line(int chip, uint64_t argument, CallerMemory& memory,
                          const InstallFd& install) {
    const std::string path = chip_node_path(chip);
    gpio_v2_line_request request{};
    auto refused = [&](int error) { return refuse(path, "GPIO_V2_GET_LINE_IOCTL", error); };
    if (memory.read(argument, &request, sizeof request) < 0) {
        return refused(EFAULT);
    }
    // From 1 to 64 lines, so a line's position fits a bit of the 64-bit masks.
    if (request.num_lines == 0 || request.num_lines > GPIO_V2_LINES_MAX ||
        !all_zero(request.padding)) {
        return refused(EINVAL);
    }
    std::vector<LineConfig> configs;
    if (int rc = v2_configs(request.config, request.num_lines, configs); rc < 0) {
        return refused(-rc);
    }
    auto held = std::make_shared<Request>();
    held->path = path;
    held->chip = chip;
    held->abi = Request::Abi::kV2;
    for (uint32_t i = 0; i < request.num_lines; ++i) {
        held->offsets.push_back(static_cast<int>(request.offsets[i]));
    }
    const bool realtime = std::any_of(configs.begin(), configs.end(),
                                      [](const LineConfig& c) { return c.realtime_clock; });
    Request* events = held.get();
    Board& board = board_;
    int rc = hold(
        held, configs, name_of(request.consumer),
        [events, realtime, &board](const LineEdge& edge) {
            // The position in offsets picks the line's counter; an offset not found gives the size
            // of the list and a line_seqno of 0.
            size_t index = std::find(events->offsets.begin(), events->offsets.end(), edge.offset) -
                           events->offsets.begin();
            uint32_t line_seqno =
                index < events->line_seqno.size() ? ++events->line_seqno[index] : 0;
            // seqno counts the edges of the whole request, line_seqno those of one line, both from
            // 1. Edges on offsets 5, 9, 5 go out as 1/1, 2/1 and 3/2.
            write_event(events->write_fd, true, edge, board.stamp(edge.t_ns, realtime),
                        ++events->seqno, line_seqno);
        },
        install, request.fd);
    if (rc < 0) {
        return rc;
    }
    // Only the fd field is written back, at its own offset, so the rest of the program's struct
    // stays as it was.
    return memory.write(argument + offsetof(gpio_v2_line_request, fd), &request.fd,
                        sizeof request.fd);
}

int GpioChardev::get_linehandle(int chip, uint64_t argument, CallerMemory& memory,
                                const InstallFd& install) {
    const std::string path = chip_node_path(chip);
    gpiohandle_request request{};
    auto refused = [&](int error) { return refuse(path, "GPIO_GET_LINEHANDLE_IOCTL", error); };
    if (memory.read(argument, &request, sizeof request) < 0) {
        return refused(EFAULT);
    }
    if (request.lines == 0 || request.lines > GPIOHANDLES_MAX) {
        return refused(EINVAL);
    }
    if (int rc = validate_v1_flags(request.flags); rc < 0) {
        return refused(-rc);
    }
    auto held = std::make_shared<Request>();
    held->path = path;
    held->chip = chip;
    held->abi = Request::Abi::kHandle;
    // Remembered because request_ioctl refuses to set values on an input handle with -EPERM.
    held->output = (request.flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
    std::vector<LineConfig> configs;
    for (uint32_t i = 0; i < request.lines; ++i) {
        held->offsets.push_back(static_cast<int>(request.lineoffsets[i]));
        configs.push_back(v1_line_config(request.flags, request.default_values[i]));
    }
    if (int rc = hold(held, configs, name_of(request.consumer_label), nullptr, install, request.fd);
        rc < 0) {
        return rc;
    }
    return memory.write(argument + offsetof(gpiohandle_request, fd), &request.fd,
                        sizeof request.fd);
}

int GpioChardev::get_lineevent(int chip, uint64_t argument, CallerMemory& memory,
                               const InstallFd& install) {
    const std::string path = chip_node_path(chip);
    gpioevent_request request{};
    auto refused = [&](int error) { return refuse(path, "GPIO_GET_LINEEVENT_IOCTL", error); };
    if (memory.read(argument, &request, sizeof request) < 0) {
        return refused(EFAULT);
    }
    constexpr uint32_t kEdges = GPIOEVENT_REQUEST_RISING_EDGE | GPIOEVENT_REQUEST_FALLING_EDGE;
    if ((request.handleflags & ~kV1Valid) != 0 || (request.eventflags & ~kEdges) != 0 ||
        (request.handleflags & (GPIOHANDLE_REQUEST_OUTPUT | kV1Drive)) != 0) {
        return refused(EINVAL);
    }
    // The line is an input: bias goes with it.
    uint32_t flags = request.handleflags | GPIOHANDLE_REQUEST_INPUT;
    // With the input flag added, a bias alone passes: GPIOHANDLE_REQUEST_BIAS_PULL_UP (0x20)
    // becomes 0x21, where 0x20 by itself would fail for want of a direction.
    if (int rc = validate_v1_flags(flags); rc < 0) {
        return refused(-rc);
    }
    LineConfig config = v1_line_config(flags, 0);
    config.rising = (request.eventflags & GPIOEVENT_REQUEST_RISING_EDGE) != 0;
    config.falling = (request.eventflags & GPIOEVENT_REQUEST_FALLING_EDGE) != 0;
    auto held = std::make_shared<Request>();
    held->path = path;
    held->chip = chip;
    held->abi = Request::Abi::kEvent;
    held->offsets.push_back(static_cast<int>(request.lineoffset));
    Request* events = held.get();
    Board& board = board_;
    if (int rc = hold(
            held, {config}, name_of(request.consumer_label),
            [events, &board](const LineEdge& edge) {
                write_event(events->write_fd, false, edge, board.stamp(edge.t_ns, false), 0, 0);
            },
            install, request.fd);
        rc < 0) {
        return rc;
    }
    return memory.write(argument + offsetof(gpioevent_request, fd), &request.fd, sizeof request.fd);
}

int GpioChardev::request_ioctl(uint64_t id, uint32_t request, uint64_t argument,
                               CallerMemory& memory) {
    // The copy keeps the Request alive through the call even if closed() takes it out of the map
    // meanwhile. The lock is held only for the lookup, because the board can call on_line_change,
    // which locks mutex_ too.
    std::shared_ptr<Request> held;
    {
        std::lock_guard lock(mutex_);
        auto found = requests_.find(id);
        if (found == requests_.end()) {
            return -EBADF;
        }
        held = found->second;
    }
    auto logged = [&](int error) {
        const char* name = request_name(request);
        return board_.log_chardev(
            {{"t_ns", board_.time_now()},
             {"op", "ioctl"},
             {"path", held->path},
             {"request", name != nullptr ? LogValue(name) : LogValue(request)}},
            error);
    };
    const size_t lines = held->offsets.size();
    // One bit for each line of the request: 3 lines give 0b111. Shifting a 64-bit value by 64 is
    // undefined, so 64 lines get all ones by a case of their own.
    const uint64_t all = lines >= 64 ? ~uint64_t{0} : (uint64_t{1} << lines) - 1;
    if (held->abi == Request::Abi::kV2) {
        switch (request) {
            case kV2GetValues:
            case kV2SetValues: {
                gpio_v2_line_values values{};
                if (memory.read(argument, &values, sizeof values) < 0) {
                    return -EFAULT;
                }
                if ((values.mask & all) == 0) {
                    return -EINVAL;
                }
                if (request == kV2SetValues) {
                    return board_.set_line_values(held->board_id, values.mask & all, values.bits);
                }
                uint64_t bits = 0;
                if (int rc = board_.get_line_values(held->board_id, values.mask & all, bits);
                    rc < 0) {
                    return rc;
                }
                values.bits = bits;
                return memory.write(argument, &values, sizeof values);
            }
            case kV2SetConfig: {
                gpio_v2_line_config config{};
                if (memory.read(argument, &config, sizeof config) < 0) {
                    return logged(EFAULT);
                }
                std::vector<LineConfig> configs;
                // Checked in full before the board sees it, so a bad attribute for one line
                // changes none of them.
                if (int rc = v2_configs(config, lines, configs); rc < 0) {
                    return logged(-rc);
                }
                return board_.configure_lines(held->board_id, configs);
            }
            default:
                return logged(EINVAL);
        }
    }
    switch (request) {
        case kV1GetValues: {
            // v1 gives each line a byte, 0 or 1; the entries past the last line stay 0. Handles
            // and event descriptors both come here.
            gpiohandle_data data{};
            uint64_t bits = 0;
            if (int rc = board_.get_line_values(held->board_id, all, bits); rc < 0) {
                return rc;
            }
            for (size_t i = 0; i < lines; ++i) {
                data.values[i] = (bits >> i) & 1U;
            }
            return memory.write(argument, &data, sizeof data);
        }
        case kV1SetValues: {
            if (held->abi != Request::Abi::kHandle) {
                return logged(EINVAL);
            }
            if (!held->output) {
                return -EPERM;
            }
            gpiohandle_data data{};
            if (memory.read(argument, &data, sizeof data) < 0) {
                return -EFAULT;
            }
            uint64_t bits = 0;
            for (size_t i = 0; i < lines; ++i) {
                // Any byte but 0 counts as 1. v1 has no mask, so each call sets all the handle's
                // lines: values {0, 7, 1} become bits 0b110.
                bits |= data.values[i] != 0 ? uint64_t{1} << i : 0;
            }
            return board_.set_line_values(held->board_id, all, bits);
        }
        case kV1SetConfig: {
            if (held->abi != Request::Abi::kHandle) {
                return logged(EINVAL);
            }
            gpiohandle_config config{};
            if (memory.read(argument, &config, sizeof config) < 0) {
                return logged(EFAULT);
            }
            // gpiolib-cdev leaves the padding unread here.
            if (int rc = validate_v1_flags(config.flags); rc < 0) {
                return logged(-rc);
            }
            if ((config.flags & kV1Direction) == 0) {
                return logged(EINVAL);  // lines are reconfigured as input or output
            }
            std::vector<LineConfig> configs;
            for (size_t i = 0; i < lines; ++i) {
                configs.push_back(v1_line_config(config.flags, config.default_values[i]));
            }
            held->output = (config.flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
            return board_.configure_lines(held->board_id, configs);
        }
        default:
            return logged(EINVAL);
    }
}

int GpioChardev::watch(int chip, uint64_t watch_id, int caller_fd, bool v2, uint32_t request,
                       uint64_t argument, CallerMemory& memory, const InstallFd& install) {
    const std::vector<ChipDesc> chips = board_.chip_list();
    const int ngpio = chips[static_cast<size_t>(chip)].ngpio;
    if (request == kUnwatch) {
        uint32_t offset = 0;
        if (memory.read(argument, &offset, sizeof offset) < 0) {
            return -EFAULT;
        }
        if (offset >= static_cast<uint32_t>(ngpio)) {
            return -EINVAL;
        }
        std::lock_guard lock(mutex_);
        auto found = watches_.find(watch_id);
        // A chip descriptor that has no watch at all gets the same -EBUSY as one that does not
        // watch this line. Removing the last offset leaves the Watch in place, since the
        // descriptor stays a socket.
        if (found == watches_.end() ||
            found->second->offsets.erase(static_cast<int>(offset)) == 0) {
            return -EBUSY;
        }
        return 0;
    }
    gpio_v2_line_info v2_info{};
    gpioline_info v1_info{};
    void* info = v2 ? static_cast<void*>(&v2_info) : static_cast<void*>(&v1_info);
    const size_t size = v2 ? sizeof v2_info : sizeof v1_info;
    if (memory.read(argument, info, size) < 0) {
        return -EFAULT;
    }
    const uint32_t offset = v2 ? v2_info.offset : v1_info.line_offset;
    if ((v2 && !all_zero(v2_info.padding)) || offset >= static_cast<uint32_t>(ngpio)) {
        return -EINVAL;
    }
    LineInfo line;
    board_.line_info(chip, static_cast<int>(offset), line);
    std::shared_ptr<Watch> watching;
    {
        std::lock_guard lock(mutex_);
        if (auto found = watches_.find(watch_id); found != watches_.end()) {
            watching = found->second;
            if (watching->v2 != v2) {
                return -EPERM;  // a descriptor's watches all speak one ABI
            }
            if (!watching->offsets.insert(static_cast<int>(offset)).second) {
                return -EBUSY;
            }
        }
    }
    if (!watching) {
        // The chip descriptor becomes one the board can write changes into: a socket of the
        // board takes its place in the program, and the board knows the chip by it.
        int fds[2];
        if (!make_pair(fds)) {
            return -errno;
        }
        // The Watch owns fds[1] from the next line on, so the return after a failed install closes
        // it.
        watching = std::make_shared<Watch>();
        watching->write_fd = fds[1];
        watching->link = descriptor_link(fds[0]);
        watching->chip = chip;
        watching->v2 = v2;
        watching->offsets.insert(static_cast<int>(offset));
        // caller_fd makes the socket take the number the program already uses, so its later reads
        // and polls on that number wait for the board's records.
        int rc = install(fds[0], caller_fd);
        ::close(fds[0]);
        if (rc < 0) {
            return rc;
        }
        // Registered only once the socket is in place; the program's next ioctl on the descriptor
        // shows this link, and target_of finds the chip by it.
        std::lock_guard lock(mutex_);
        uint64_t id = next_id_++;
        by_link_[watching->link] = id;
        watches_[id] = watching;
    }
    if (v2) {
        fill_v2_info(line, static_cast<int>(offset), v2_info);
    } else {
        fill_v1_info(line, static_cast<int>(offset), v1_info);
    }
    return memory.write(argument, info, size);
}

void GpioChardev::on_line_change(int chip, int offset, int change, int64_t t_ns, const void* info) {
    const auto& line = *static_cast<const LineInfo*>(info);
    // Stamped without the realtime clock, and before mutex_ is taken, so the board is not called
    // with the lock held.
    const int64_t stamp = board_.stamp(t_ns, false);
    std::lock_guard lock(mutex_);
    for (const auto& [id, watching] : watches_) {
        if (watching->chip != chip || watching->offsets.count(offset) == 0) {
            continue;
        }
        if (watching->v2) {
            gpio_v2_line_info_changed event{};
            fill_v2_info(line, offset, event.info);
            event.timestamp_ns = static_cast<uint64_t>(stamp);
            event.event_type = static_cast<uint32_t>(change);
            send_record(watching->write_fd, &event, sizeof event);
        } else {
            gpioline_info_changed event{};
            fill_v1_info(line, offset, event.info);
            event.timestamp = static_cast<uint64_t>(stamp);
            event.event_type = static_cast<uint32_t>(change);
            send_record(watching->write_fd, &event, sizeof event);
        }
    }
}

// The numbers still belong to the Requests and Watches; closed() takes one of them to end its
// owner. After that the number may be given out again, so a list from before must not be used for
// it.
std::vector<int> GpioChardev::watched_descriptors() {
    std::lock_guard lock(mutex_);
    std::vector<int> fds;
    for (const auto& [id, request] : requests_) {
        fds.push_back(request->write_fd);
    }
    for (const auto& [id, watching] : watches_) {
        fds.push_back(watching->write_fd);
    }
    return fds;
}

void GpioChardev::closed(int board_fd) {
    // Keeps the Request alive until release_lines has returned: the callbacks that hold() gave the
    // board carry a bare pointer to it.
    std::shared_ptr<Request> released;
    {
        std::lock_guard lock(mutex_);
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            if (it->second->write_fd == board_fd) {
                released = it->second;
                // The link goes too: the kernel may give the same inode number to a later socket,
                // which would then be found under the old id.
                by_link_.erase(released->link);
                requests_.erase(it);
                break;
            }
        }
        // A descriptor belongs to a request or a watch, not both, so this search runs only when
        // the first found nothing. Dropping a watch needs nothing from the board.
        for (auto it = watches_.begin(); !released && it != watches_.end(); ++it) {
            if (it->second->write_fd == board_fd) {
                by_link_.erase(it->second->link);
                watches_.erase(it);
                return;
            }
        }
    }
    // Done after mutex_ is let go: a line change reported during the release would come back
    // through on_line_change, which takes mutex_ itself.
    if (released) {
        board_.release_lines(released->board_id);
    }
}

}  // namespace simboard
