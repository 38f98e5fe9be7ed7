// SPDX-License-Identifier: MIT
// chardev_probe: the GPIO character device's uAPI (linux/gpio.h) called directly on
// /dev/gpiochip0, every answer printed as one line that holds no time, so that two kernels'
// runs can be compared line by line.
//
//   chardev_probe PART [LINE...]
//
// PART is one of:
//   chip       chip info, v2 and v1 line info at the fence posts, and their refusals
//   flags      a v2 request of one line for each combination of flags, held and let go
//   refusals   v2 requests and configurations the uAPI refuses, each with its errno
//   values     values of a request of four outputs and an input through masks
//   reconfig   one request taken through its configurations
//   busy       one holder at a time between sysfs and the character device (LINE: a free line)
//   edges      edge events of LINE A and LINE B, driven by "$KC_DRIVE LINE LEVEL"
//   watch      line-info changes of a watched line as it is requested, reconfigured, let go,
//              exported and unexported
//   v1         v1 handles and events (LINE, and a line to drive for edges, which may be left out)
// LINE arguments are offsets on the chip; lines 512 + offset in the kernel's numbering.
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs one probe per process: main picks a part by its name, the part opens the chip, makes its
// calls in a fixed order and prints what came back as text. A failed call is normally part of the
// output rather than the end of the run, so errno has to reach the text helpers before another
// call can change it. A descriptor got from a request holds its lines until it is closed, and what
// later steps print depends on that, as well as on the levels and settings left by earlier steps.
// Events and line changes are read with time limits, so a missing one shows as ETIME instead of
// hanging the run.
constexpr int kBase = 512;

// Gives the symbolic name, such as EBUSY, and not the message text, which can depend on the
// locale. A number the C library has no name for is printed as that number, so the line still
// tells two errors apart.
std::string errno_text(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

// "ok", or the errno of a call that returned -1.
std::string answer(int rc) {
    // Reads errno at this moment, so the failing call has to be the last one made before it.
    // Passing the call itself as the argument, as most callers do, keeps that order. Zero and
    // positive results, a new descriptor among them, become "ok", so descriptor numbers stay out
    // of the output.
    return rc < 0 ? errno_text(errno) : "ok";
}

std::string hex(uint64_t value) {
    // Room for the longest result: "0x", 16 digits and the terminating zero are 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Opens a new descriptor at each call; part_watch depends on that, as the kind of watch belongs to
// the descriptor. Ends the process with status 1 when the chip can't be opened, so callers use the
// result without a check and close it themselves.
int open_chip() {
    // O_CLOEXEC keeps the chip out of the commands that drive() starts through the shell.
    int fd = ::open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open /dev/gpiochip0: %s\n", errno_text(errno).c_str());
        std::exit(1);
    }
    return fd;
}

// Formats the fixed-size name and consumer fields with strnlen, because a field filled to its last
// byte would have no terminating zero to stop at. The part_chip case that fills the name with 'x'
// beforehand relies on this bound.
std::string v2_info_text(const gpio_v2_line_info& info) {
    std::string text = "offset " + std::to_string(info.offset) + " name '" +
                       std::string(info.name, strnlen(info.name, sizeof info.name)) +
                       "' consumer '" +
                       std::string(info.consumer, strnlen(info.consumer, sizeof info.consumer)) +
                       "' flags " + hex(info.flags) + " attrs " + std::to_string(info.num_attrs);
    // The count is printed as the kernel gave it, but the loop also stops at the array's size, so
    // a count that is too large would show in the text without reading past attrs.
    for (uint32_t a = 0; a < info.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; ++a) {
        const gpio_v2_line_attribute& attr = info.attrs[a];
        text += " [" + std::to_string(attr.id) + " ";
        // The attribute is a union whose valid member depends on the id: a debounce period is
        // printed in decimal microseconds, and anything else as 64 bits in hexadecimal.
        text += attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE ? std::to_string(attr.debounce_period_us)
                                                         : hex(attr.flags);
        text += "]";
    }
    return text;
}

std::string v1_info_text(const gpioline_info& info) {
    return "offset " + std::to_string(info.line_offset) + " name '" +
           std::string(info.name, strnlen(info.name, sizeof info.name)) + "' consumer '" +
           std::string(info.consumer, strnlen(info.consumer, sizeof info.consumer)) + "' flags " +
           hex(info.flags);
}

// The v2 line info of one offset as text, or the errno.
std::string line_info(int chip, uint32_t offset) {
    // Zeroed first because the uAPI refuses an info request whose padding is not zero; part_chip
    // provokes that refusal on purpose. The offset is then the one field that goes in.
    gpio_v2_line_info info{};
    info.offset = offset;
    if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0) {
        return errno_text(errno);
    }
    return v2_info_text(info);
}

// The v1 line info of one offset as text, or the errno.
std::string v1_line_info(int chip, uint32_t offset) {
    gpioline_info info{};
    info.line_offset = offset;
    if (ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &info) < 0) {
        return errno_text(errno);
    }
    return v1_info_text(info);
}

// Builds a v2 request that can still be changed by hand before make() sends it, which is how
// part_refusals gets its malformed ones. It does not own the descriptor make() returns: the caller
// closes it, and a Request may be copied or destroyed while its lines stay held.
struct Request {
    gpio_v2_line_request request{};
    Request(std::vector<uint32_t> offsets, uint64_t flags, const char* consumer = "kc-probe") {
        // The copy stops at the size of the offsets array while num_lines takes the full count. An
        // empty list gives a request of zero lines, which part_refusals uses.
        for (size_t i = 0; i < offsets.size() && i < GPIO_V2_LINES_MAX; ++i) {
            request.offsets[i] = offsets[i];
        }
        request.num_lines = static_cast<uint32_t>(offsets.size());
        request.config.flags = flags;
        // A consumer name too long for the field is cut so that a terminating zero still fits.
        std::snprintf(request.consumer, sizeof request.consumer, "%s", consumer);
    }
    Request& attr(uint64_t mask, uint32_t id, uint64_t value) {
        gpio_v2_line_config_attribute& a = request.config.attrs[request.config.num_attrs++];
        a.mask = mask;
        a.attr.id = id;
        if (id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE) {
            a.attr.debounce_period_us = static_cast<uint32_t>(value);
        } else {
            a.attr.values = value;  // the flags share the union
        }
        return *this;
    }
    // The request's descriptor, or -1 with errno.
    int make(int chip) {
        // The kernel writes the new descriptor into request.fd, so the struct is changed by a
        // successful call. A failure gives -1 and leaves errno as the ioctl set it, ready for
        // answer().
        return ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) < 0 ? -1 : request.fd;
    }
};

// A request's values of the lines in `mask`, as text.
std::string values_text(int fd, uint64_t mask) {
    // The mask and the bits count lines by their place in the request, and the bits are logical
    // levels: an active-low line that is electrically low reads as 1. The mask is part of the
    // text, so several reads in a row can be told apart.
    gpio_v2_line_values values{};
    values.mask = mask;
    values.bits = ~uint64_t{0};  // the kernel writes the bits it reads; the others it clears
    if (ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) {
        return "get " + hex(mask) + " " + errno_text(errno);
    }
    return "get " + hex(mask) + " " + hex(values.bits);
}

// Names both the mask and the bits in the result, for example "set 0x5=0xf ok". Bits outside the
// mask are sent as given, which lets part_values show that they leave the other lines alone.
std::string set_values(int fd, uint64_t mask, uint64_t bits) {
    gpio_v2_line_values values{};
    values.mask = mask;
    values.bits = bits;
    return "set " + hex(mask) + "=" + hex(bits) + " " +
           answer(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values));
}

// Sets a line's level from outside the chip's own interface, by running "$KC_DRIVE LINE LEVEL"
// through the shell. LINE is the kernel's number: offset 3 is passed as 515. std::system returns
// when the command has ended, so successive calls give their edges in the order written. A missing
// variable or a failing command is printed and the part goes on.
void drive(int offset, int level) {
    const char* command = std::getenv("KC_DRIVE");
    if (command == nullptr) {
        std::printf("drive: KC_DRIVE is not set\n");
        return;
    }
    std::string line =
        std::string(command) + " " + std::to_string(kBase + offset) + " " + std::to_string(level);
    if (std::system(line.c_str()) != 0) {
        std::printf("drive %d %d: failed\n", offset, level);
    }
}

// Waits for one record on fd (at most timeout_ms) and reads it with a buffer of `size`.
// The bytes read, or -1 (errno set; ETIME when nothing came).
ssize_t read_record(int fd, void* record, size_t size, int timeout_ms) {
    pollfd watched{fd, POLLIN, 0};
    int rc = ::poll(&watched, 1, timeout_ms);
    if (rc <= 0) {
        // poll returns 0 on a timeout without setting errno, so ETIME is put there for the callers
        // that print it. After a failed poll its own errno is kept.
        errno = rc == 0 ? ETIME : errno;
        return -1;
    }
    return ::read(fd, record, size);
}

// Leaves out the event's timestamp, which would differ from run to run. seqno counts the events of
// the whole request and line_seqno those of the one line, so a lost or reordered event shows in
// the numbers.
std::string v2_event_text(const gpio_v2_line_event& event) {
    return "id " + std::to_string(event.id) + " offset " + std::to_string(event.offset) +
           " seqno " + std::to_string(event.seqno) + " line_seqno " +
           std::to_string(event.line_seqno);
}

// The events the request has for its reader: `expected` of them waited for, then what more
// is there at once.
void print_v2_events(const char* what, int fd, int expected) {
    // The loop ends when a read fails, normally with ETIME, so a closing error line is part of the
    // usual output. `expected` merely chooses the wait: with 4, entries 0 to 3 may take 3 seconds
    // each and from entry 4 on the wait is 300 ms. Events beyond the expected number are still
    // printed.
    for (int i = 0;; ++i) {
        gpio_v2_line_event event{};
        ssize_t n = read_record(fd, &event, sizeof event, i < expected ? 3000 : 300);
        if (n < 0) {
            std::printf("%s: %s\n", what, errno_text(errno).c_str());
            return;
        }
        std::printf("%s: %zd bytes, %s\n", what, n, v2_event_text(event).c_str());
    }
}

void part_chip() {
    int chip = open_chip();
    gpiochip_info info{};
    // The answer is stored before the printing call because the order in which function arguments
    // are evaluated is not fixed: with the ioctl among them, info.lines could be read before the
    // kernel had filled it.
    const std::string got = answer(ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info));
    std::printf("chip info %s: name '%s' label '%s' lines %u\n", got.c_str(), info.name, info.label,
                info.lines);
    // These offsets take the chip to have 100 lines: 0, 10 and 99 exist, 100 is the first one past
    // the end, and the largest 32-bit value is far outside.
    for (uint32_t offset : {0U, 10U, 99U, 100U, 0xffffffffU}) {
        std::printf("v2 info %u: %s\n", offset, line_info(chip, offset).c_str());
        std::printf("v1 info %u: %s\n", offset, v1_line_info(chip, offset).c_str());
    }
    gpio_v2_line_info padded{};
    padded.offset = 1;
    // One nonzero padding byte on an offset that is otherwise good, so that the padding alone can
    // be the reason for a refusal.
    padded.padding[3] = 1;
    std::printf("v2 info with padding: %s\n",
                answer(ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &padded)).c_str());
    // Fills fields that the kernel is to write, to show whether it replaces them completely or
    // leaves old bytes behind. The padding stays zero, as otherwise the call would be refused
    // before anything was written.
    gpio_v2_line_info dirty{};
    dirty.offset = 1;
    dirty.flags = ~uint64_t{0};
    std::memset(dirty.name, 'x', sizeof dirty.name);
    int rc = ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &dirty);
    std::printf("v2 info over filled fields: %s %s\n", answer(rc).c_str(),
                v2_info_text(dirty).c_str());
    // Uses the GPIO ioctl type, 0xB4, with a command number that the uAPI does not define, so the
    // chip's own handler has to answer.
    std::printf("unknown ioctl: %s\n", answer(ioctl(chip, _IO(0xB4, 0x7f), nullptr)).c_str());
    std::printf("line ioctl on the chip: %s\n",
                answer(ioctl(chip, GPIO_V2_LINE_GET_VALUES_IOCTL, &dirty)).c_str());
    char byte = 0;
    // Without O_NONBLOCK the read below would wait for a line-info change, and this descriptor
    // watches no line.
    fcntl(chip, F_SETFL, O_NONBLOCK);
    ssize_t n = ::read(chip, &byte, 1);
    std::printf("read of a chip not watching: %s\n",
                n < 0 ? errno_text(errno).c_str() : std::to_string(n).c_str());
    pollfd watched{chip, POLLIN | POLLPRI, 0};
    rc = ::poll(&watched, 1, 0);
    std::printf("poll of a chip not watching: %d %s\n", rc, hex(watched.revents).c_str());
    ::close(chip);
}

struct FlagCase {
    const char* name;
    uint64_t flags;
};

// Requests the same line once for each flag set, and prints its info while held and again after
// release. The descriptor is closed before the next case because a line has one holder at a time;
// otherwise the later cases would be refused for that reason and not for their flags.
void part_flags(uint32_t offset) {
    constexpr uint64_t kIn = GPIO_V2_LINE_FLAG_INPUT;
    constexpr uint64_t kOut = GPIO_V2_LINE_FLAG_OUTPUT;
    // The order matters where a case leaves something behind: "input as-is after pull-up" asks for
    // no bias and is meaningful because the case just before it set a pull-up on the same line.
    // New cases should not be put between the two.
    static constexpr FlagCase kCases[] = {
        {"none", 0},
        {"input", kIn},
        {"output", kOut},
        {"input output", kIn | kOut},
        {"used", GPIO_V2_LINE_FLAG_USED},
        {"input used", kIn | GPIO_V2_LINE_FLAG_USED},
        {"active-low", GPIO_V2_LINE_FLAG_ACTIVE_LOW},
        {"input active-low", kIn | GPIO_V2_LINE_FLAG_ACTIVE_LOW},
        {"output active-low", kOut | GPIO_V2_LINE_FLAG_ACTIVE_LOW},
        {"rising", GPIO_V2_LINE_FLAG_EDGE_RISING},
        {"input rising", kIn | GPIO_V2_LINE_FLAG_EDGE_RISING},
        {"input falling", kIn | GPIO_V2_LINE_FLAG_EDGE_FALLING},
        {"input both", kIn | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING},
        {"output rising", kOut | GPIO_V2_LINE_FLAG_EDGE_RISING},
        {"open-drain", GPIO_V2_LINE_FLAG_OPEN_DRAIN},
        {"input open-drain", kIn | GPIO_V2_LINE_FLAG_OPEN_DRAIN},
        {"output open-drain", kOut | GPIO_V2_LINE_FLAG_OPEN_DRAIN},
        {"output open-source", kOut | GPIO_V2_LINE_FLAG_OPEN_SOURCE},
        {"output open-drain open-source",
         kOut | GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE},
        {"pull-up", GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
        {"input pull-up", kIn | GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
        {"input as-is after pull-up", kIn},
        {"input pull-down", kIn | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
        {"input bias-disabled", kIn | GPIO_V2_LINE_FLAG_BIAS_DISABLED},
        {"output pull-up", kOut | GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
        {"output pull-down open-drain",
         kOut | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_OPEN_DRAIN},
        {"input pull-up pull-down",
         kIn | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
        {"input pull-up bias-disabled",
         kIn | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_DISABLED},
        {"input realtime", kIn | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME},
        {"input both realtime", kIn | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                    GPIO_V2_LINE_FLAG_EDGE_FALLING |
                                    GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME},
        {"input rising hte",
         kIn | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE},
        {"input rising realtime hte", kIn | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                          GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                                          GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE},
        {"output realtime", kOut | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME},
        {"unknown bit 12", kIn | (uint64_t{1} << 12)},
        {"unknown bit 63", kIn | (uint64_t{1} << 63)},
    };
    int chip = open_chip();
    for (const FlagCase& c : kCases) {
        Request request({offset}, c.flags);
        int fd = request.make(chip);
        if (fd < 0) {
            std::printf("flags %s: %s\n", c.name, errno_text(errno).c_str());
            continue;
        }
        std::printf("flags %s: ok; %s; %s\n", c.name, line_info(chip, offset).c_str(),
                    values_text(fd, 1).c_str());
        ::close(fd);
        std::printf("flags %s, let go: %s\n", c.name, line_info(chip, offset).c_str());
    }
    // An output's first level, from the output values attribute, through active-low.
    for (uint64_t flags : {uint64_t{GPIO_V2_LINE_FLAG_OUTPUT},
                           uint64_t{GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW}}) {
        // The value is a logical level. With active-low, value 1 drives the line electrically low,
        // and reading it back through the same request still gives bit 0x1, since the inversion
        // applies in both directions.
        for (uint64_t value : {uint64_t{0}, uint64_t{1}}) {
            Request request({offset}, flags);
            request.attr(1, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, value);
            int fd = request.make(chip);
            std::printf("output %s value %" PRIu64 ": %s %s\n", hex(flags).c_str(), value,
                        answer(fd).c_str(), fd < 0 ? "" : values_text(fd, 1).c_str());
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Debounce on an input, and its period in the line's info.
    for (uint32_t period : {0U, 1U, 5000U, 4294967295U}) {
        // The period goes in as an attribute for line bit 0 and is looked for in the line's info,
        // where v2_info_text prints it in decimal. The list runs from 0 to the largest value that
        // the 32-bit field holds.
        Request request({offset}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
        request.attr(1, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, period);
        int fd = request.make(chip);
        std::printf("debounce %u: %s %s\n", period, answer(fd).c_str(),
                    fd < 0 ? "" : line_info(chip, offset).c_str());
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A consumer's name: empty, of every length, and without its terminating zero.
    for (std::string consumer :
         {std::string(), std::string("a"), std::string(31, 'c'), std::string(32, 'd')}) {
        Request request({offset}, GPIO_V2_LINE_FLAG_INPUT);
        std::memcpy(request.request.consumer, consumer.data(), consumer.size());
        int fd = request.make(chip);
        std::printf("consumer of %zu: %s %s\n", consumer.size(), answer(fd).c_str(),
                    fd < 0 ? "" : line_info(chip, offset).c_str());
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(chip);
}

// Builds the malformed and borderline requests first and then sends them in the order of the list.
// Each one starts from a plain request and changes one thing, so the printed errno can be put down
// to that change.
void part_refusals(uint32_t offset) {
    int chip = open_chip();
    struct Case {
        const char* name;
        Request request;
    };
    std::vector<Case> cases;
    cases.push_back({"no lines", Request({}, GPIO_V2_LINE_FLAG_INPUT)});
    {
        std::vector<uint32_t> many;
        // Offsets 20 to 83: as many lines as a v2 request can name, and still inside a chip of 100
        // lines. For the request to be granted, these lines have to be free.
        for (uint32_t i = 0; i < GPIO_V2_LINES_MAX; ++i) {
            many.push_back(i + 20);
        }
        cases.push_back({"64 lines", Request(many, GPIO_V2_LINE_FLAG_INPUT)});
        Request more(many, GPIO_V2_LINE_FLAG_INPUT);
        // The array has no room for a 65th offset, so the count alone is raised. The first 64
        // entries stay valid.
        more.request.num_lines = GPIO_V2_LINES_MAX + 1;
        cases.push_back({"65 lines", more});
    }
    // The first line exists and the second is one past the end of a 100-line chip, which shows how
    // a request that is good in part is answered.
    cases.push_back({"offset 100", Request({offset, 100}, GPIO_V2_LINE_FLAG_INPUT)});
    cases.push_back({"one line twice", Request({offset, offset}, GPIO_V2_LINE_FLAG_INPUT)});
    {
        Request padded({offset}, GPIO_V2_LINE_FLAG_INPUT);
        padded.request.padding[4] = 1;
        cases.push_back({"request padding", padded});
        Request config({offset}, GPIO_V2_LINE_FLAG_INPUT);
        config.request.config.padding[0] = 1;
        cases.push_back({"config padding", config});
        Request attrs({offset}, GPIO_V2_LINE_FLAG_INPUT);
        attrs.request.config.num_attrs = GPIO_V2_LINE_NUM_ATTRS_MAX + 1;
        cases.push_back({"11 attributes", attrs});
        Request attr({offset}, GPIO_V2_LINE_FLAG_INPUT);
        attr.attr(1, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, 1);
        // attr() fills in a valid attribute first, so that the padding inside it is what stands
        // out.
        attr.request.config.attrs[0].attr.padding = 1;
        cases.push_back({"attribute padding", attr});
        Request unused({offset}, GPIO_V2_LINE_FLAG_INPUT);
        // num_attrs stays 0 here, so entry 5 lies beyond the attributes in use.
        unused.request.config.attrs[5].mask = 1;
        cases.push_back({"an unused attribute filled", unused});
        Request unknown({offset}, GPIO_V2_LINE_FLAG_INPUT);
        unknown.attr(1, 7, 1);
        cases.push_back({"attribute id 7", unknown});
        Request zero({offset}, GPIO_V2_LINE_FLAG_INPUT);
        zero.attr(1, 0, 1);
        cases.push_back({"attribute id 0", zero});
        Request no_mask({offset}, GPIO_V2_LINE_FLAG_INPUT);
        // Input together with output is a contradictory pair, but mask 0 gives it to no line. The
        // case shows whether flags are judged by themselves or as they apply to a line.
        no_mask.attr(0, GPIO_V2_LINE_ATTR_ID_FLAGS,
                     GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT);
        cases.push_back({"bad flags on no line", no_mask});
        // The reverse of the case before: the contradictory pair is in the base flags, and the
        // attribute for bit 0 overrides them for the request's one line.
        Request masked({offset}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT);
        masked.attr(1, GPIO_V2_LINE_ATTR_ID_FLAGS, GPIO_V2_LINE_FLAG_INPUT);
        cases.push_back({"bad flags overridden", masked});
        Request beyond({offset}, GPIO_V2_LINE_FLAG_INPUT);
        // Mask 2 is the second line, and this request has one, so the contradictory flags again
        // reach no line.
        beyond.attr(2, GPIO_V2_LINE_ATTR_ID_FLAGS,
                    GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT);
        cases.push_back({"bad flags beyond the lines", beyond});
        Request out_debounce({offset}, GPIO_V2_LINE_FLAG_OUTPUT);
        out_debounce.attr(1, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, 10);
        cases.push_back({"debounce on an output", out_debounce});
        Request asis_debounce({offset}, 0);
        asis_debounce.attr(1, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, 10);
        cases.push_back({"debounce without a direction", asis_debounce});
        Request zero_debounce({offset}, GPIO_V2_LINE_FLAG_OUTPUT);
        zero_debounce.attr(1, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, 0);
        cases.push_back({"debounce 0 on an output", zero_debounce});
        Request buffer({offset}, GPIO_V2_LINE_FLAG_INPUT);
        buffer.request.event_buffer_size = 1025;
        cases.push_back({"event buffer of 1025", buffer});
    }
    // Taken by non-const reference because make() lets the kernel write the descriptor into the
    // request. A request that is granted is closed at once, so its lines are free for the next
    // case.
    for (Case& c : cases) {
        int fd = c.request.make(chip);
        std::printf("request %s: %s\n", c.name, answer(fd).c_str());
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(chip);
}

// Holds the outputs and the input in a single request, with the input last. main passes four
// outputs, and the masks written out below depend on that: bits 0 to 3 are the outputs and bit 4
// is the input.
void part_values(const std::vector<uint32_t>& outputs, uint32_t input) {
    int chip = open_chip();
    std::vector<uint32_t> offsets = outputs;
    offsets.push_back(input);
    // With four outputs this is (1 << 4) - 1 = 0xf, and the input's bit below is 1 << 4 = 0x10.
    const uint64_t out_mask = (uint64_t{1} << outputs.size()) - 1;
    const uint64_t in_bit = uint64_t{1} << outputs.size();
    // The base flags make each line an output; the attributes then override them for the input and
    // for the first line. Flags in an attribute replace the base flags and do not add to them, so
    // the direction is repeated in both.
    Request request(offsets, GPIO_V2_LINE_FLAG_OUTPUT);
    request.attr(in_bit, GPIO_V2_LINE_ATTR_ID_FLAGS,
                 GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    // Bits 1 and 2 start active, bits 0 and 3 inactive. These are logical levels, so the first
    // line, which is active-low, starts electrically high.
    request.attr(out_mask, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, 0b0110);
    request.attr(1, GPIO_V2_LINE_ATTR_ID_FLAGS,
                 GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW);
    int fd = request.make(chip);
    std::printf("request of four outputs and an input: %s\n", answer(fd).c_str());
    if (fd < 0) {
        return;
    }
    for (uint32_t offset : offsets) {
        std::printf("  %s\n", line_info(chip, offset).c_str());
    }
    std::printf("%s\n", values_text(fd, 0x1f).c_str());
    // Masks of a different shape: two lines of the five, none at all, a sixth line that the
    // request does not have (0x20), that one together with a real line (0x21), and all 64 bits.
    std::printf("%s\n", values_text(fd, 0x3).c_str());
    std::printf("%s\n", values_text(fd, 0x0).c_str());
    std::printf("%s\n", values_text(fd, 0x20).c_str());
    std::printf("%s\n", values_text(fd, 0x21).c_str());
    std::printf("%s\n", values_text(fd, ~uint64_t{0}).c_str());
    // Bits 0 and 2 are in the mask and get 1, while the ones given for bits 1 and 3 are outside
    // it. From the starting 0b0110 the outputs go to 0b0111: bit 1 was already set and bit 3 stays
    // 0.
    std::printf("%s\n", set_values(fd, 0b0101, 0b1111).c_str());
    std::printf("%s\n", values_text(fd, 0x1f).c_str());
    std::printf("%s\n", set_values(fd, 0b1111, 0).c_str());
    std::printf("%s\n", values_text(fd, 0x1f).c_str());
    // From here come an empty mask, a mask naming no line of the request (0x100), the outputs
    // together with the input (0x1f) and the input alone (0x10). The set of 0x9 and the read after
    // it then show what state these calls left behind.
    std::printf("%s\n", set_values(fd, 0, 0xff).c_str());
    std::printf("%s\n", set_values(fd, 0x100, 0xff).c_str());
    std::printf("%s\n", set_values(fd, 0x1f, 0x1f).c_str());
    std::printf("%s\n", set_values(fd, 0x10, 0x10).c_str());
    std::printf("%s\n", set_values(fd, 0x9, 0x9).c_str());
    std::printf("%s\n", values_text(fd, 0x1f).c_str());
    // The request struct serves here and in the next call as a buffer large enough for any answer;
    // what is printed is whether the descriptor takes an ioctl of another kind.
    std::printf("chip ioctl on the request: %s\n",
                answer(ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &request)).c_str());
    std::printf("v1 get on a v2 request: %s\n",
                answer(ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &request)).c_str());
    pollfd watched{fd, POLLIN | POLLPRI, 0};
    int rc = ::poll(&watched, 1, 0);
    std::printf("poll of a request without edges: %d %s\n", rc, hex(watched.revents).c_str());
    // Nonblocking, because this request asked for no edges and a blocking read could wait without
    // end.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    gpio_v2_line_event event{};
    ssize_t n = ::read(fd, &event, sizeof event);
    std::printf("read of a request without edges: %s\n",
                n < 0 ? errno_text(errno).c_str() : std::to_string(n).c_str());
    ::close(fd);
    for (uint32_t offset : offsets) {
        std::printf("  let go: %s\n", line_info(chip, offset).c_str());
    }
    ::close(chip);
}

// One configuration after another on one request of two lines, each with the lines' info
// and values after it.
void part_reconfig(uint32_t a, uint32_t b) {
    int chip = open_chip();
    Request request({a, b}, GPIO_V2_LINE_FLAG_INPUT);
    int fd = request.make(chip);
    std::printf("request: %s\n", answer(fd).c_str());
    if (fd < 0) {
        return;
    }
    // The fields of one step go into a complete new configuration. Bit 0 of `values` is line a and
    // bit 1 is line b, so "outputs 1 0" is 0b01. A zero in b_flags, values or debounce means that
    // the attribute is left out, not that a zero is sent.
    struct Step {
        const char* name;
        uint64_t flags;
        uint64_t b_flags;  // the second line's, by an attribute; 0: none
        uint64_t values;   // output values of both lines
        uint32_t debounce;
    };
    constexpr uint64_t kIn = GPIO_V2_LINE_FLAG_INPUT;
    constexpr uint64_t kOut = GPIO_V2_LINE_FLAG_OUTPUT;
    // Applied in this order to the same descriptor, so a step starts from what the one before it
    // left. Contradictory steps are mixed in on purpose, and the plain "inputs" step at the end
    // shows that the request still takes a valid configuration.
    static constexpr Step kSteps[] = {
        {"outputs 1 0", kOut, 0, 0b01, 0},
        {"outputs 0 1", kOut, 0, 0b10, 0},
        {"output active-low 1, input pull-up", kOut | GPIO_V2_LINE_FLAG_ACTIVE_LOW,
         kIn | GPIO_V2_LINE_FLAG_BIAS_PULL_UP, 0b11, 0},
        {"inputs pull-down", kIn | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, 0, 0, 0},
        {"inputs both edges, debounce 100",
         kIn | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING, 0, 0, 100},
        {"inputs rising, realtime",
         kIn | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME, 0, 0, 0},
        {"no direction", 0, 0, 0, 0},
        {"no direction active-low", GPIO_V2_LINE_FLAG_ACTIVE_LOW, 0, 0, 0},
        {"input output", kIn | kOut, 0, 0, 0},
        {"output rising", kOut | GPIO_V2_LINE_FLAG_EDGE_RISING, 0, 0, 0},
        {"output open-drain 1", kOut | GPIO_V2_LINE_FLAG_OPEN_DRAIN, 0, 0b11, 0},
        {"output debounce", kOut, 0, 0, 50},
        {"inputs", kIn, 0, 0, 0},
    };
    for (const Step& step : kSteps) {
        // Starts from zero at each step because SET_CONFIG takes the whole configuration, not a
        // change to the last one: a flag that is not repeated is dropped.
        gpio_v2_line_config config{};
        config.flags = step.flags;
        // Does for a bare configuration what Request::attr does for a whole request, with the same
        // choice of union member by id. In the third step it is called twice: b gets its input
        // flags through mask 0b10, and both lines get their values through 0b11.
        auto add = [&config](uint64_t mask, uint32_t id, uint64_t value) {
            gpio_v2_line_config_attribute& attr = config.attrs[config.num_attrs++];
            attr.mask = mask;
            attr.attr.id = id;
            if (id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE) {
                attr.attr.debounce_period_us = static_cast<uint32_t>(value);
            } else {
                attr.attr.values = value;
            }
        };
        if (step.b_flags != 0) {
            add(0b10, GPIO_V2_LINE_ATTR_ID_FLAGS, step.b_flags);
        }
        if (step.values != 0) {
            add(0b11, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, step.values);
        }
        if (step.debounce != 0) {
            add(0b11, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, step.debounce);
        }
        std::printf("configure %s: %s\n", step.name,
                    answer(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config)).c_str());
        // Printed after a refused step as well, so the output shows what the refusal left in
        // force.
        std::printf("  %s\n  %s\n  %s\n", line_info(chip, a).c_str(), line_info(chip, b).c_str(),
                    values_text(fd, 0b11).c_str());
    }
    gpio_v2_line_config padded{};
    padded.flags = kIn;
    padded.padding[2] = 1;
    std::printf("configure with padding: %s\n",
                answer(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &padded)).c_str());
    ::close(fd);
    ::close(chip);
}

// Whether sysfs may export a line, as the errno of the write.
std::string sysfs_write(const char* file, uint32_t offset) {
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno_text(errno);
    }
    std::string text = std::to_string(kBase + offset);
    ssize_t n = ::write(fd, text.data(), text.size());
    // The errno is turned into text before the close below, which could change it.
    std::string result = n < 0 ? errno_text(errno) : "ok";
    ::close(fd);
    return result;
}

// Tries the two interfaces against each other in both directions: first sysfs holds the line and
// the character device asks for it, then the other way round. The line has to be free at the
// start, and the steps can't be reordered, as each one depends on who holds the line at that
// moment.
void part_busy(uint32_t offset) {
    int chip = open_chip();
    std::printf("export: %s\n", sysfs_write("/sys/class/gpio/export", offset).c_str());
    std::printf("  %s\n", line_info(chip, offset).c_str());
    Request v2({offset}, GPIO_V2_LINE_FLAG_INPUT);
    std::printf("v2 request of an exported line: %s\n", answer(v2.make(chip)).c_str());
    // Filled once and sent again further down, when a v2 request holds the line instead of sysfs.
    gpiohandle_request handle{};
    handle.lines = 1;
    handle.lineoffsets[0] = offset;
    handle.flags = GPIOHANDLE_REQUEST_INPUT;
    std::printf("v1 handle of an exported line: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &handle)).c_str());
    gpioevent_request event{};
    event.lineoffset = offset;
    event.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
    std::printf("v1 event of an exported line: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &event)).c_str());
    std::printf("unexport: %s\n", sysfs_write("/sys/class/gpio/unexport", offset).c_str());
    Request held({offset}, GPIO_V2_LINE_FLAG_OUTPUT);
    // This descriptor stays open during the attempts that follow; it is what makes the line busy
    // for them.
    int fd = held.make(chip);
    std::printf("v2 request: %s\n", answer(fd).c_str());
    std::printf("export of a requested line: %s\n",
                sysfs_write("/sys/class/gpio/export", offset).c_str());
    // The line is in use here but not exported, so this asks whether unexport tells one holder
    // from the other.
    std::printf("unexport of a requested line: %s\n",
                sysfs_write("/sys/class/gpio/unexport", offset).c_str());
    std::printf("second v2 request: %s\n", answer(Request({offset}, 0).make(chip)).c_str());
    std::printf("v1 handle of a requested line: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &handle)).c_str());
    // A second open of the chip, to show whether the hold counts for the whole chip or just for
    // the descriptor it was requested through.
    int other = open_chip();
    std::printf("request through another descriptor: %s\n",
                answer(Request({offset}, 0).make(other)).c_str());
    ::close(other);
    ::close(fd);
    // Closing the request's descriptor released the line, so the same request is tried again. It
    // too is closed before the export below, which would otherwise meet a held line.
    fd = Request({offset}, 0).make(chip);
    std::printf("request once let go: %s\n", answer(fd).c_str());
    ::close(fd);
    std::printf("export once let go: %s\n", sysfs_write("/sys/class/gpio/export", offset).c_str());
    std::printf("unexport: %s\n", sysfs_write("/sys/class/gpio/unexport", offset).c_str());
    ::close(chip);
}

void part_edges(uint32_t a, uint32_t b) {
    int chip = open_chip();
    // Puts both lines at a known low level before the request exists, so that these two changes
    // cause no events and the first drive of a line to 1 is a real edge.
    drive(static_cast<int>(a), 0);
    drive(static_cast<int>(b), 0);
    Request request({a, b}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                GPIO_V2_LINE_FLAG_EDGE_FALLING);
    // Line b gets flags of its own, which replace the base flags: rising edges alone, counted on
    // the inverted level. INPUT is repeated because an attribute does not inherit it.
    request.attr(
        0b10, GPIO_V2_LINE_ATTR_ID_FLAGS,
        GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_ACTIVE_LOW);
    int fd = request.make(chip);
    std::printf("request of both edges and an active-low rising: %s\n", answer(fd).c_str());
    if (fd < 0) {
        return;
    }
    std::printf("%s\n", values_text(fd, 0b11).c_str());
    pollfd quiet{fd, POLLIN | POLLPRI, 0};
    std::printf("poll before an edge: %d\n", ::poll(&quiet, 1, 0));
    // With the request's flags, a gives three events (up, down, up) and b gives one (its fall,
    // which is a logical rise). That makes the four that print_v2_events waits for below.
    drive(static_cast<int>(a), 1);
    drive(static_cast<int>(a), 0);
    drive(static_cast<int>(b), 1);  // active-low: a falling edge, not asked for
    drive(static_cast<int>(b), 0);  // a rising one
    drive(static_cast<int>(a), 1);
    // poll takes nothing from the queue, so the events are still there for the reads that follow.
    pollfd ready{fd, POLLIN | POLLPRI, 0};
    int rc = ::poll(&ready, 1, 3000);
    std::printf("poll after edges: %d %s\n", rc, hex(ready.revents).c_str());
    pollfd writable{fd, POLLOUT, 0};
    rc = ::poll(&writable, 1, 0);
    std::printf("poll for writing: %d %s\n", rc, hex(writable.revents).c_str());
    print_v2_events("edge", fd, 4);
    std::printf("%s\n", values_text(fd, 0b11).c_str());
    // Two events read at once, and one read in parts.
    drive(static_cast<int>(a), 0);
    drive(static_cast<int>(a), 1);
    // Room for three events although two are driven, so the read shows that it returns what is
    // queued and does not wait to fill the buffer. The pause after this lets both events arrive
    // first; without it the read could return with the first one alone.
    gpio_v2_line_event two[3]{};
    ::usleep(300000);
    ssize_t n = read_record(fd, two, sizeof two, 3000);
    std::printf("read of three events' room: %zd bytes\n", n);
    // The cast keeps the division signed. When read_record fails with -1 the quotient is 0 and the
    // loop is skipped; with an unsigned size, -1 would turn into a huge count.
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof two[0]); ++i) {
        std::printf("  %s\n", v2_event_text(two[i]).c_str());
    }
    // Expects nothing more: if the read above took the whole queue, the one line printed is the
    // ETIME.
    print_v2_events("more", fd, 0);
    // The edge settings changed while the request is held: the numbering goes on.
    gpio_v2_line_config config{};
    // No attributes are passed, so these flags hold for both lines, and b is no longer active-low.
    config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    std::printf("configure falling: %s\n",
                answer(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config)).c_str());
    drive(static_cast<int>(a), 0);
    drive(static_cast<int>(b), 1);
    print_v2_events("falling", fd, 2);
    config.flags = GPIO_V2_LINE_FLAG_INPUT;
    std::printf("configure no edges: %s\n",
                answer(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config)).c_str());
    drive(static_cast<int>(a), 1);
    print_v2_events("no edges", fd, 0);
    // Last, as it may leave part of an event behind.
    config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config);
    drive(static_cast<int>(a), 0);
    ::usleep(300000);
    gpio_v2_line_event small{};
    // Offers one byte less than an event needs. The pause before it gives the edge time to be
    // queued, so that the buffer's size is what the answer is about.
    n = ::read(fd, &small, sizeof small - 1);
    std::printf("read of less than an event: %s\n",
                n < 0 ? errno_text(errno).c_str() : std::to_string(n).c_str());
    ::close(fd);
    // Leaves both lines low, the level this part also started from.
    drive(static_cast<int>(a), 0);
    drive(static_cast<int>(b), 0);
    ::close(chip);
}

// Works like print_v2_events but reads line-info changes from a chip descriptor, and likewise
// leaves the timestamp out. In the uAPI type 1 is a request, 2 a release and 3 a new
// configuration. It normally ends with an ETIME line, so with `expected` 0 that line alone means
// that nothing was announced.
void print_changes(const char* what, int chip, int expected) {
    for (int i = 0;; ++i) {
        gpio_v2_line_info_changed changed{};
        ssize_t n = read_record(chip, &changed, sizeof changed, i < expected ? 3000 : 300);
        if (n < 0) {
            std::printf("%s: %s\n", what, errno_text(errno).c_str());
            return;
        }
        std::printf("%s: %zd bytes, type %u, %s\n", what, n, changed.event_type,
                    v2_info_text(changed.info).c_str());
    }
}

// Watches a line on one descriptor and makes the changes elsewhere, reading the watch after each
// step. The reads between the steps empty the queue, so that a change is printed under the step
// that caused it.
void part_watch(uint32_t offset) {
    int chip = open_chip();
    gpio_v2_line_info info{};
    info.offset = offset;
    int rc = ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &info);
    std::printf("watch: %s %s\n", answer(rc).c_str(), v2_info_text(info).c_str());
    // The same struct and the same descriptor, so the one new thing is that the line is already
    // watched.
    std::printf("watch again: %s\n",
                answer(ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &info)).c_str());
    gpioline_info v1{};
    // The next line, not the watched one, so that a refusal can't come from the line being watched
    // already but from mixing v1 and v2 on one descriptor.
    v1.line_offset = offset + 1;
    std::printf("v1 watch beside a v2 watch: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEINFO_WATCH_IOCTL, &v1)).c_str());
    info.offset = 100;
    std::printf("watch of offset 100: %s\n",
                answer(ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &info)).c_str());
    print_changes("nothing yet", chip, 0);
    // The requests go through a descriptor of their own, so what is read from `chip` is what its
    // watch reports of a holder elsewhere.
    int other = open_chip();
    Request request({offset}, GPIO_V2_LINE_FLAG_INPUT, "kc-watched");
    int fd = request.make(other);
    std::printf("request: %s\n", answer(fd).c_str());
    print_changes("requested", chip, 1);
    gpio_v2_line_config config{};
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    std::printf("configure: %s\n",
                answer(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config)).c_str());
    print_changes("configured", chip, 1);
    std::printf("%s\n", set_values(fd, 1, 0).c_str());
    // A level is not part of a line's info, so no change is expected here.
    print_changes("value set", chip, 0);
    ::close(fd);
    print_changes("let go", chip, 1);
    std::printf("export: %s\n", sysfs_write("/sys/class/gpio/export", offset).c_str());
    print_changes("exported", chip, 0);  // an export is not announced
    std::string direction = "/sys/class/gpio/gpio" + std::to_string(kBase + offset) + "/direction";
    int dir = ::open(direction.c_str(), O_WRONLY | O_CLOEXEC);
    // Passing -1 when the open failed lets answer() print the errno of the open. Otherwise the
    // write's result is used, where the 2 bytes written count as "ok".
    std::printf("direction in: %s\n",
                answer(dir < 0 ? -1 : static_cast<int>(::write(dir, "in", 2))).c_str());
    if (dir >= 0) {
        ::close(dir);
    }
    print_changes("direction", chip, 0);  // nor a direction set through sysfs
    std::printf("unexport: %s\n", sysfs_write("/sys/class/gpio/unexport", offset).c_str());
    print_changes("unexported", chip, 1);
    // This ioctl takes a pointer to a bare offset and not to an info struct.
    uint32_t unwatched = offset;
    std::printf("unwatch: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &unwatched)).c_str());
    std::printf("unwatch again: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &unwatched)).c_str());
    unwatched = 100;
    std::printf("unwatch of offset 100: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &unwatched)).c_str());
    // The same kind of request that was announced earlier, made again after the unwatch to show
    // that it is no longer reported.
    fd = Request({offset}, GPIO_V2_LINE_FLAG_INPUT).make(other);
    print_changes("unwatched", chip, 0);
    ::close(fd);
    ::close(other);
    ::close(chip);
    // The v1 watch, on a descriptor of its own.
    chip = open_chip();
    v1.line_offset = offset;
    rc = ioctl(chip, GPIO_GET_LINEINFO_WATCH_IOCTL, &v1);
    std::printf("v1 watch: %s %s\n", answer(rc).c_str(), v1_info_text(v1).c_str());
    // Again a neighbouring line, for the mirrored case: a v2 watch on a descriptor that already
    // has a v1 watch.
    info.offset = offset + 1;
    std::printf("v2 watch beside a v1 watch: %s\n",
                answer(ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &info)).c_str());
    fd = Request({offset}, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN, "kc-v1")
             .make(chip);
    // Two rounds over one request: the first reads the change for the request and then closes it,
    // and that release is what the second round reads. Setting fd to -1 prevents a second close,
    // and also covers a request that was refused.
    for (const char* what : {"v1 requested", "v1 let go"}) {
        gpioline_info_changed changed{};
        ssize_t n = read_record(chip, &changed, sizeof changed, 3000);
        if (n < 0) {
            std::printf("%s: %s\n", what, errno_text(errno).c_str());
        } else {
            std::printf("%s: %zd bytes, type %u, %s\n", what, n, changed.event_type,
                        v1_info_text(changed.info).c_str());
        }
        if (fd >= 0) {
            ::close(fd);  // the release is the next change
            fd = -1;
        }
    }
    ::close(chip);
}

// The handles on OFFSET and OFFSET + 1; with DRIVEN (-1: none), the events of that line.
void part_v1(uint32_t offset, int driven) {
    int chip = open_chip();
    struct HandleCase {
        const char* name;
        uint32_t flags;
    };
    static constexpr HandleCase kCases[] = {
        {"none", 0},
        {"input", GPIOHANDLE_REQUEST_INPUT},
        {"output", GPIOHANDLE_REQUEST_OUTPUT},
        {"input output", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT},
        {"output active-low", GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW},
        {"input open-drain", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN},
        {"output open-drain", GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN},
        {"output open-source", GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_SOURCE},
        {"output open-drain open-source", GPIOHANDLE_REQUEST_OUTPUT |
                                              GPIOHANDLE_REQUEST_OPEN_DRAIN |
                                              GPIOHANDLE_REQUEST_OPEN_SOURCE},
        {"pull-up", GPIOHANDLE_REQUEST_BIAS_PULL_UP},
        {"input pull-up", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP},
        {"input pull-down", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN},
        {"input bias-disable", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_DISABLE},
        {"input pull-up pull-down", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                        GPIOHANDLE_REQUEST_BIAS_PULL_DOWN},
        {"unknown bit 8", GPIOHANDLE_REQUEST_INPUT | (1U << 8)},
    };
    for (const HandleCase& c : kCases) {
        // Each case from lines pulled down (gpio-sim keeps what an output drove once the
        // line is an input again, where a pin would read its pull).
        ::close(Request({offset, offset + 1},
                        GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN)
                    .make(chip));
        gpiohandle_request handle{};
        handle.lines = 2;
        handle.lineoffsets[0] = offset;
        handle.lineoffsets[1] = offset + 1;
        handle.flags = c.flags;
        // Initial levels for the two lines, which matter when they are outputs. The 7 is neither 0
        // nor 1, so the read back shows how such a value is taken.
        handle.default_values[0] = 1;
        handle.default_values[1] = 7;
        std::snprintf(handle.consumer_label, sizeof handle.consumer_label, "kc-v1");
        int rc = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &handle);
        if (rc < 0) {
            std::printf("handle %s: %s\n", c.name, errno_text(errno).c_str());
            continue;
        }
        // Taken while the handle is open, as the info would no longer show the consumer or the
        // flags after the close.
        const std::string info = v1_line_info(chip, offset);
        gpiohandle_data data{};
        // Kept in a variable so that the ioctl is done before data.values is passed to printf,
        // whose arguments have no fixed order of evaluation.
        std::string got = answer(ioctl(handle.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
        std::printf("handle %s: ok; %s; get %s %u %u\n", c.name, info.c_str(), got.c_str(),
                    data.values[0], data.values[1]);
        // A drive's line let go of reads its pull, which gpio-sim shows only until an
        // output drives it: so only push-pull lines are set.
        if ((c.flags & (GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE)) == 0) {
            // Both levels are the opposite of the initial ones, 1 and 7, so on outputs the set is
            // visible in the read after it.
            data.values[0] = 0;
            data.values[1] = 1;
            std::string set = answer(ioctl(handle.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data));
            gpiohandle_data after{};
            ioctl(handle.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &after);
            std::printf("  set 0 1: %s; get %u %u\n", set.c_str(), after.values[0],
                        after.values[1]);
        }
        ::close(handle.fd);
    }
    for (uint32_t lines : {0U, 64U, 65U}) {
        gpiohandle_request handle{};
        handle.lines = lines;
        // Fills the whole array whatever `lines` says, with offsets 20 to 83. The count of 65 is
        // therefore the one thing wrong in the last case, as the array ends at 64.
        for (uint32_t i = 0; i < GPIOHANDLES_MAX; ++i) {
            handle.lineoffsets[i] = 20 + i;
        }
        handle.flags = GPIOHANDLE_REQUEST_INPUT;
        int rc = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &handle);
        std::printf("handle of %u lines: %s\n", lines, answer(rc).c_str());
        if (rc >= 0) {
            ::close(handle.fd);
        }
    }
    // SET_CONFIG: an input made an output and back, and refusals.
    gpiohandle_request handle{};
    handle.lines = 1;
    handle.lineoffsets[0] = offset;
    handle.flags = GPIOHANDLE_REQUEST_INPUT;
    // This one handle stays open for the configurations below, which are applied to it in turn.
    int rc = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &handle);
    std::printf("handle for set config: %s\n", answer(rc).c_str());
    struct ConfigCase {
        const char* name;
        uint32_t flags;
        uint8_t value;
    };
    // Applied in order to the same handle, with contradictory flags and an empty set between the
    // valid ones, so the info printed after a refusal shows the settings that were there before
    // it.
    static constexpr ConfigCase kConfigs[] = {
        {"output 1", GPIOHANDLE_REQUEST_OUTPUT, 1},
        {"output active-low 1", GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW, 1},
        {"input pull-up", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP, 0},
        {"input output", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT, 0},
        {"none", 0, 0},
        {"input open-source", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OPEN_SOURCE, 0},
        {"input pull-down", GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, 0},
    };
    for (const ConfigCase& c : kConfigs) {
        gpiohandle_config config{};
        config.flags = c.flags;
        config.default_values[0] = c.value;
        std::string configured = answer(ioctl(handle.fd, GPIOHANDLE_SET_CONFIG_IOCTL, &config));
        const std::string info = v1_line_info(chip, offset);
        gpiohandle_data data{};
        std::string got = answer(ioctl(handle.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
        // Copied now so that the text shows the level as it was read. The set below sends the same
        // data back, so on an output it asks for no new level and simply shows whether setting is
        // allowed.
        const unsigned level = data.values[0];
        std::string set = answer(ioctl(handle.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data));
        std::printf("set config %s: %s; %s; get %s %u; set %s\n", c.name, configured.c_str(),
                    info.c_str(), got.c_str(), level, set.c_str());
    }
    gpiohandle_config padded{};
    padded.flags = GPIOHANDLE_REQUEST_INPUT;
    // INPUT is a valid flag by itself, which leaves the padding as the reason if this is refused.
    padded.padding[0] = 1;
    std::printf("set config with padding: %s\n",
                answer(ioctl(handle.fd, GPIOHANDLE_SET_CONFIG_IOCTL, &padded)).c_str());
    std::printf("v2 call on a v1 handle: %s\n",
                answer(ioctl(handle.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &padded)).c_str());
    ::close(handle.fd);
    // Event requests.
    struct EventCase {
        const char* name;
        uint32_t handle_flags;
        uint32_t event_flags;
    };
    static constexpr EventCase kEvents[] = {
        {"no edges", 0, 0},
        {"both", 0, GPIOEVENT_REQUEST_BOTH_EDGES},
        {"input rising", GPIOHANDLE_REQUEST_INPUT, GPIOEVENT_REQUEST_RISING_EDGE},
        {"output", GPIOHANDLE_REQUEST_OUTPUT, GPIOEVENT_REQUEST_RISING_EDGE},
        {"open-drain", GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIOEVENT_REQUEST_RISING_EDGE},
        {"pull-up", GPIOHANDLE_REQUEST_BIAS_PULL_UP, GPIOEVENT_REQUEST_RISING_EDGE},
        {"pull-up pull-down", GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN,
         GPIOEVENT_REQUEST_RISING_EDGE},
        {"active-low falling", GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIOEVENT_REQUEST_FALLING_EDGE},
        {"unknown edge bit", 0, 1U << 2},
    };
    for (const EventCase& c : kEvents) {
        gpioevent_request event{};
        event.lineoffset = offset;
        event.handleflags = c.handle_flags;
        event.eventflags = c.event_flags;
        std::snprintf(event.consumer_label, sizeof event.consumer_label, "kc-v1-event");
        rc = ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &event);
        if (rc < 0) {
            std::printf("event %s: %s\n", c.name, errno_text(errno).c_str());
            continue;
        }
        const std::string info = v1_line_info(chip, offset);
        gpiohandle_data data{};
        std::string got = answer(ioctl(event.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
        // Setting a value and changing the configuration are tried on the event descriptor too, to
        // record how it answers calls that belong to a handle.
        std::string set = answer(ioctl(event.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data));
        gpiohandle_config config{};
        config.flags = GPIOHANDLE_REQUEST_INPUT;
        std::string configured = answer(ioctl(event.fd, GPIOHANDLE_SET_CONFIG_IOCTL, &config));
        std::printf("event %s: ok; %s; get %s %u; set %s; set config %s\n", c.name, info.c_str(),
                    got.c_str(), data.values[0], set.c_str(), configured.c_str());
        ::close(event.fd);
    }
    gpioevent_request event{};
    // One past the last line of a 100-line chip, with edge flags that are valid.
    event.lineoffset = 100;
    event.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
    std::printf("event of offset 100: %s\n",
                answer(ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &event)).c_str());
    if (driven < 0) {
        ::close(chip);
        return;
    }
    // Edges of a driven line as v1 events.
    drive(driven, 0);
    event.lineoffset = static_cast<uint32_t>(driven);
    // Active-low turns the edges round: driving the line to 1 is a falling edge, id 2 in the uAPI,
    // and driving it back to 0 a rising one, id 1.
    event.handleflags = GPIOHANDLE_REQUEST_ACTIVE_LOW;
    event.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
    rc = ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &event);
    std::printf("event of a driven line: %s\n", answer(rc).c_str());
    if (rc >= 0) {
        drive(driven, 1);
        drive(driven, 0);
        for (int i = 0;; ++i) {
            gpioevent_data data{};
            // The first two reads may wait 3 seconds, one for each edge driven above. Later ones
            // wait 300 ms and show whether anything more came.
            ssize_t n = read_record(event.fd, &data, sizeof data, i < 2 ? 3000 : 300);
            if (n < 0) {
                std::printf("v1 edge: %s\n", errno_text(errno).c_str());
                break;
            }
            std::printf("v1 edge: %zd bytes, id %u\n", n, data.id);
        }
        gpioevent_data small{};
        drive(driven, 1);
        ::usleep(300000);
        // One byte short of a v1 event, after a pause that lets the edge be queued.
        ssize_t n = ::read(event.fd, &small, sizeof small - 1);
        std::printf("v1 read of less than an event: %s\n",
                    n < 0 ? errno_text(errno).c_str() : std::to_string(n).c_str());
        ::close(event.fd);
        drive(driven, 0);
    }
    ::close(chip);
}

// Reads the offsets from argv[2] on and ends the process with status 2 when their number does not
// fit, so callers index the result without a check. With least 0 the count has to be exactly
// `wanted`.
std::vector<uint32_t> offsets_of(int argc, char** argv, size_t wanted, size_t least = 0) {
    std::vector<uint32_t> offsets;
    for (int i = 2; i < argc; ++i) {
        offsets.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }
    // For the v1 part, wanted is 2 and least is 1: one offset passes because 1 < 1 is false, and
    // none is refused. A `least` above 0 sets just the lower limit, so a third offset passes as
    // well and is ignored by the caller.
    if (offsets.size() != wanted && (least == 0 || offsets.size() < least)) {
        std::fprintf(stderr, "chardev_probe %s: %zu line offsets\n", argv[1], wanted);
        std::exit(2);
    }
    return offsets;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering even into a pipe or a file: a line is written out before drive() starts a
    // command, so whatever that command prints falls in the right place.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string part = argc > 1 ? argv[1] : "";
    if (part == "chip") {
        part_chip();
    } else if (part == "flags") {
        part_flags(offsets_of(argc, argv, 1)[0]);
    } else if (part == "refusals") {
        part_refusals(offsets_of(argc, argv, 1)[0]);
    } else if (part == "values") {
        std::vector<uint32_t> offsets = offsets_of(argc, argv, 5);
        // The last of the five offsets is the input; taking it off leaves the four outputs in the
        // order given.
        uint32_t input = offsets.back();
        offsets.pop_back();
        part_values(offsets, input);
    } else if (part == "reconfig") {
        std::vector<uint32_t> offsets = offsets_of(argc, argv, 2);
        part_reconfig(offsets[0], offsets[1]);
    } else if (part == "busy") {
        part_busy(offsets_of(argc, argv, 1)[0]);
    } else if (part == "edges") {
        std::vector<uint32_t> offsets = offsets_of(argc, argv, 2);
        part_edges(offsets[0], offsets[1]);
    } else if (part == "watch") {
        part_watch(offsets_of(argc, argv, 1)[0]);
    } else if (part == "v1") {
        std::vector<uint32_t> offsets = offsets_of(argc, argv, 2, 1);
        // Without a second offset, -1 tells part_v1 to leave out the edges of a driven line.
        part_v1(offsets[0], offsets.size() > 1 ? static_cast<int>(offsets[1]) : -1);
    } else {
        std::fprintf(stderr,
                     "usage: chardev_probe chip|flags|refusals|values|reconfig|busy|edges|watch|"
                     "v1 [LINE...]\n");
        return 2;
    }
    // Refused calls do not change the status, as they are part of the printed result. Status 1
    // means that the chip could not be opened and 2 that the arguments were wrong.
    return 0;
}
