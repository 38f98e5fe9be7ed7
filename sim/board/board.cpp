// SPDX-License-Identifier: MIT
#include "board.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "caller_memory.h"
#include "table_reader.h"

namespace simboard {

using nlohmann::json;

enum class Board::Node {
    kRoot,
    kGpioDir,
    kExport,
    kUnexport,
    kChipDir,
    kChipAttr,
    kLineDir,
    kLineAttr,
    kI2c,
};

struct Board::Line {
    bool exported = false;
    uint64_t generation = 0;  // bumped at every export: old descriptors go stale
    bool output = false;
    int out_level = 0;  // physical level driven while an output
    bool active_low = false;
    bool has_edge = true;
    bool busy = false;
    std::string edge = "none";
    uint64_t value_events = 1;  // bumped by each edge `edge` asks for; kernfs starts at 1
};

struct Board::OpenFile {
    Located where;
    std::string path;  // the real path, for the log and for faults
    int flags = 0;
    uint64_t generation = 0;
    std::string snapshot;  // the text a read at offset 0 produced, as sysfs keeps it
    bool has_snapshot = false;
    int i2c_address = 0;
    bool i2c_tenbit = false;    // I2C_TENBIT: addresses up to 0x3ff, which no 7-bit device has
    bool i2c_pec = false;       // I2C_PEC: SMBus transactions carry a packet error code
    uint64_t seen_events = 0;   // the file's events at the descriptor's last read from 0
    bool poll_waiting = false;  // a poller sleeps on it until told of a change
};

namespace {

constexpr const char* kSysGpio = "/sys/class/gpio";
constexpr const char* kI2cNode = "/dev/i2c-0";
constexpr int kI2cMaxMessage = 8192;

// Board-side bytes as JSON text: each byte is one character (Latin-1), so any byte value
// survives the log exactly.
std::string bytes_text(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The kernel's kstrtol with base 0: "0x" hex, leading "0" octal, optional sign, one
// trailing newline allowed, nothing else.
int parse_kernel_long(std::string_view text, long& value) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[2])) != 0) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
    }
    if (text.empty()) {
        return -EINVAL;
    }
    unsigned long long magnitude = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return -EINVAL;
        }
        if (digit >= base) {
            return -EINVAL;
        }
        if (magnitude > (ULLONG_MAX - digit) / base) {
            return -ERANGE;
        }
        magnitude = magnitude * base + digit;
    }
    if (negative) {
        if (magnitude > static_cast<unsigned long long>(LONG_MAX) + 1) {
            return -ERANGE;
        }
        value = magnitude == static_cast<unsigned long long>(LONG_MAX) + 1
                    ? LONG_MIN
                    : -static_cast<long>(magnitude);
    } else {
        if (magnitude > static_cast<unsigned long long>(LONG_MAX)) {
            return -ERANGE;
        }
        value = static_cast<long>(magnitude);
    }
    return 0;
}

// sysfs_streq: equal, ignoring one trailing newline on the written text.
bool sysfs_equal(std::string_view written, std::string_view word) {
    if (!written.empty() && written.back() == '\n') {
        written.remove_suffix(1);
    }
    return written == word;
}

bool parse_number(std::string_view text, int& value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return !(text.size() > 1 && text[0] == '0');
}

const char* i2c_request_name(unsigned int request) {
    switch (request) {
        case I2C_RETRIES:
            return "I2C_RETRIES";
        case I2C_TIMEOUT:
            return "I2C_TIMEOUT";
        case I2C_SLAVE:
            return "I2C_SLAVE";
        case I2C_TENBIT:
            return "I2C_TENBIT";
        case I2C_FUNCS:
            return "I2C_FUNCS";
        case I2C_SLAVE_FORCE:
            return "I2C_SLAVE_FORCE";
        case I2C_RDWR:
            return "I2C_RDWR";
        case I2C_PEC:
            return "I2C_PEC";
        case I2C_SMBUS:
            return "I2C_SMBUS";
        default:
            return nullptr;
    }
}

std::string flags_text(int flags) {
    std::string text;
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            text = "r";
            break;
        case O_WRONLY:
            text = "w";
            break;
        default:
            text = "rw";
            break;
    }
    if ((flags & O_TRUNC) != 0) {
        text += ",trunc";
    }
    return text;
}

}  // namespace

std::string real_path(std::string_view board_path) {
    if (board_path == "/i2c-0") {
        return kI2cNode;
    }
    if (board_path.substr(0, 5) == "/gpio") {
        return std::string(kSysGpio) + std::string(board_path.substr(5));
    }
    return std::string(board_path);
}

Board::Board(std::unique_ptr<Scenario> scenario, std::shared_ptr<simclock::BoardClock> clock,
             int log_fd)
    : scenario_(std::move(scenario)), clock_(std::move(clock)), log_fd_(log_fd) {
    readonly_ = scenario_->readonly;
    fault_seen_.assign(scenario_->faults.size(), 0);
    std::stable_sort(scenario_->events.begin(), scenario_->events.end(),
                     [](const EventDesc& a, const EventDesc& b) { return a.at_ns < b.at_ns; });
    for (const ChipDesc& chip : scenario_->chips) {
        for (int number : chip.no_edge) {
            line(number).has_edge = false;
        }
    }
    for (const LineDesc& desc : scenario_->lines) {
        Line& l = line(desc.number);
        l.busy = desc.busy;
        l.active_low = desc.active_low;
        l.exported = desc.exported;
        l.output = desc.direction == "out";
    }
    for (size_t i = 0; i < scenario_->line_devices.size(); ++i) {
        for (int number : scenario_->line_devices[i]->lines()) {
            devices_by_line_[number] = scenario_->line_devices[i].get();
            kinds_by_line_[number] = i < scenario_->line_device_kinds.size()
                                         ? scenario_->line_device_kinds[i]
                                         : std::string();
            line(number);
        }
    }
    // Levels at the start, so that every waveform begins defined.
    for (auto& [number, l] : lines_) {
        if (l->output) {
            record_level(number, 0, l->out_level);
        } else if (auto device = devices_by_line_.find(number); device != devices_by_line_.end()) {
            if (int level = device->second->peek(number, 0); level >= 0) {
                record_level(number, 0, level);
            }
        }
    }
    swept_until_ = 0;
}

Board::~Board() = default;

bool Board::has_unexported() {
    std::lock_guard lock(mutex_);
    return !unexported_.empty();
}

void Board::keep_waveforms(bool keep) {
    std::lock_guard lock(mutex_);
    keep_waveforms_ = keep;
}

std::vector<int> Board::take_unexported() {
    std::lock_guard lock(mutex_);
    std::vector<int> lines;
    lines.swap(unexported_);
    return lines;
}

Board::Line& Board::line(int number) {
    auto& slot = lines_[number];
    if (!slot) {
        slot = std::make_unique<Line>();
    }
    return *slot;
}

bool Board::on_chip(int number) const {
    return std::any_of(scenario_->chips.begin(), scenario_->chips.end(), [&](const ChipDesc& c) {
        return number >= c.base && number < c.base + c.ngpio;
    });
}

const ChipDesc* Board::chip_at(int base) const {
    for (const ChipDesc& chip : scenario_->chips) {
        if (chip.base == base) {
            return &chip;
        }
    }
    return nullptr;
}

void Board::set_observer(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::string Board::snapshot_json() {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    json lines = json::array();
    for (auto& [number, l] : lines_) {
        auto device = devices_by_line_.find(number);
        bool modelled = device != devices_by_line_.end();
        if (!l->exported && !modelled && levels_.count(number) == 0) {
            continue;
        }
        int level = l->output ? l->out_level : (modelled ? device->second->peek(number, now) : 0);
        json entry = {
            {"line", number}, {"exported", l->exported}, {"direction", l->output ? "out" : "in"},
            {"level", level}, {"edge", l->edge},         {"active_low", l->active_low}};
        if (modelled) {
            entry["model"] = kinds_by_line_[number];
        }
        lines.push_back(entry);
    }
    json devices = json::array();
    for (const auto& d : scenario_->i2c_devices) {
        devices.push_back({{"address", d.address}, {"model", d.kind}});
    }
    return json({{"t_ns", now}, {"lines", lines}, {"i2c", devices}}).dump();
}

void Board::log(const nlohmann::json& entry) {
    // Text only for someone who reads it: most runs of the fuzzers and long routines keep none.
    if (!observer_ && log_fd_ < 0) {
        return;
    }
    std::string body = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (observer_) {
        observer_(body);
    }
    if (log_fd_ < 0) {
        return;
    }
    body.push_back('\n');
    // One write per entry, so that lines from other writers of the log never interleave.
    ssize_t written = ::write(log_fd_, body.data(), body.size());
    (void)written;
}

int Board::fault(const std::string& path, FaultOp op) {
    for (size_t i = 0; i < scenario_->faults.size(); ++i) {
        const FaultDesc& f = scenario_->faults[i];
        if (f.op != op || f.path != path) {
            continue;
        }
        int64_t seen = fault_seen_[i]++;
        if (seen < f.skip) {
            continue;
        }
        if (f.count == 0 || seen < f.skip + f.count) {
            return -f.error;
        }
    }
    return 0;
}

void Board::record_level(int number, int64_t t_ns, int level) {
    auto& history = levels_[number];
    if (!history.empty() && history.back().second != level) {
        level_changed(number, t_ns, history.back().second, level);
    }
    if (!keep_waveforms_) {
        history.assign(1, {t_ns, level});  // the level now, without the run's history
        return;
    }
    if (!history.empty() && history.back().first >= t_ns) {
        // A waveform holds one level per instant: under the virtual clock many stores land
        // at one board time, and the last of them is what the line shows from then on.
        history.back().second = level;
        if (history.size() >= 2 && history[history.size() - 2].second == level) {
            history.pop_back();
        }
        return;
    }
    if (history.empty() || history.back().second != level) {
        history.emplace_back(t_ns, level);
    }
}

void Board::level_changed(int number, int64_t t_ns, int before, int after) {
    Line& l = line(number);
    if (l.output || !l.exported || l.edge == "none") {
        return;
    }
    // The edge is the logical level's: with active_low a physical fall is a rise.
    bool rising = (after ^ (l.active_low ? 1 : 0)) > (before ^ (l.active_low ? 1 : 0));
    if (l.edge != "both" && (l.edge == "rising") != rising) {
        return;
    }
    ++l.value_events;
    log({{"t_ns", t_ns},
         {"op", "edge"},
         {"line", number},
         {"edge", rising ? "rising" : "falling"}});
    for (auto& [handle, file] : files_) {
        if (file->poll_waiting && file->where.node == Node::kLineAttr &&
            file->where.line == number && file->where.attribute == "value" &&
            file->generation == l.generation) {
            file->poll_waiting = false;
            if (poll_waker_) {
                poll_waker_(handle);
            }
        }
    }
}

int64_t Board::next_armed_change() {
    int64_t next = -1;
    auto take = [&next](int64_t t) { next = next < 0 ? t : std::min(next, t); };
    for (const auto& [handle, file] : files_) {
        if (!file->poll_waiting || file->where.node != Node::kLineAttr) {
            continue;
        }
        auto device = devices_by_line_.find(file->where.line);
        if (device != devices_by_line_.end()) {
            if (int64_t t = device->second->next_change(swept_until_); t >= 0) {
                take(t);
            }
        }
    }
    if (next >= 0 && next_event_ < scenario_->events.size()) {
        take(scenario_->events[next_event_].at_ns);
    }
    return next;
}

void Board::set_poll_waker(std::function<void(uint64_t handle)> waker) {
    std::lock_guard lock(mutex_);
    poll_waker_ = std::move(waker);
}

int Board::poll(uint64_t handle, bool waiting, unsigned& events) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    auto found = files_.find(handle);
    if (found == files_.end()) {
        return -EBADF;
    }
    OpenFile& file = *found->second;
    events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    if (file.where.node == Node::kI2c) {
        return 0;  // i2c-dev has no poll of its own
    }
    uint64_t current = 1;
    bool gone = false;
    if (file.where.node == Node::kLineAttr) {
        Line& l = line(file.where.line);
        gone = !l.exported || l.generation != file.generation;
        if (file.where.attribute == "value") {
            current = l.value_events;
        }
    }
    if (gone || file.seen_events != current) {
        events |= POLLPRI | POLLERR;
        file.poll_waiting = false;
        return 0;
    }
    if (waiting) {
        file.poll_waiting = true;
        edges_armed_.notify_all();
    }
    return 0;
}

void Board::serve_timed_edges() {
    std::unique_lock lock(mutex_);
    for (;;) {
        apply_events(board_time());
        int64_t next = next_armed_change();
        if (next < 0) {
            edges_armed_.wait(lock);
            continue;
        }
        // Board time may be virtual, moved on by the programs' sleeps at any moment: look
        // again at least every millisecond.
        int64_t wait_ns = std::clamp<int64_t>(next - board_time(), 0, 1'000'000);
        if (wait_ns > 0) {
            edges_armed_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
        }
    }
}

void Board::sweep_transitions(int64_t now) {
    if (now < swept_until_) {
        return;
    }
    std::vector<Transition> changes;
    for (const auto& device : scenario_->line_devices) {
        device->transitions(swept_until_, now, changes);
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Transition& a, const Transition& b) { return a.t_ns < b.t_ns; });
    for (const Transition& change : changes) {
        if (!line(change.line).output) {
            record_level(change.line, change.t_ns, change.level);
        }
    }
    swept_until_ = now;
}

void Board::apply_events(int64_t now) {
    while (next_event_ < scenario_->events.size() && scenario_->events[next_event_].at_ns <= now) {
        const EventDesc& event = scenario_->events[next_event_++];
        // Sweep up to just before the event, so that a change it makes at its own time
        // falls into the next sweep.
        sweep_transitions(event.at_ns - 1);
        std::string command;
        if (event.action == "control") {
            command = event.line >= 0
                          ? "line " + std::to_string(event.line) + " " + event.command
                          : "i2c " + std::to_string(event.address) + " " + event.command;
        } else if (event.action == "export" || event.action == "unexport") {
            command = event.action + " " + std::to_string(event.line);
        } else {
            command = event.action;
        }
        json entry = {{"t_ns", event.at_ns}, {"op", "event"}, {"action", command}};
        if (event.line >= 0) {
            entry["line"] = event.line;
        }
        std::string result;
        if (event.action == "export" || event.action == "unexport") {
            int number = event.line;
            std::string text = std::to_string(number);
            int rc = store_export(text, event.action == "export", number);
            if (rc < 0) {
                entry["errno"] = errno_name(-rc);
            }
        } else if (event.action == "readonly" || event.action == "writable") {
            readonly_ = event.action == "readonly";
        } else if (event.line >= 0) {
            auto device = devices_by_line_.find(event.line);
            result = device == devices_by_line_.end()
                         ? "line has no model"
                         : device->second->control(event.command, event.at_ns);
        } else {
            result = "no device at that address";
            for (auto& d : scenario_->i2c_devices) {
                if (d.address == event.address) {
                    result = d.device->control(event.command, event.at_ns);
                }
            }
        }
        if (!result.empty()) {
            entry["error"] = result;
        }
        log(entry);
    }
    sweep_transitions(now);
}

bool Board::locate(std::string_view path, Located& where) {
    if (path == "/" || path.empty()) {
        where.node = Node::kRoot;
        return true;
    }
    if (path == "/i2c-0") {
        where.node = Node::kI2c;
        return scenario_->i2c_present;
    }
    if (path.substr(0, 5) != "/gpio" || (path.size() > 5 && path[5] != '/')) {
        return false;
    }
    std::string_view rest = path.substr(5);
    if (rest.empty() || rest == "/") {
        where.node = Node::kGpioDir;
        return true;
    }
    rest.remove_prefix(1);
    std::string_view entry = rest.substr(0, rest.find('/'));
    std::string_view attribute =
        rest.size() > entry.size() ? rest.substr(entry.size() + 1) : std::string_view();
    if (attribute.find('/') != std::string_view::npos) {
        return false;
    }
    if (entry == "export" || entry == "unexport") {
        where.node = entry == "export" ? Node::kExport : Node::kUnexport;
        return attribute.empty() && rest.size() == entry.size();
    }
    int number = 0;
    if (entry.substr(0, 8) == "gpiochip" && parse_number(entry.substr(8), number)) {
        if (chip_at(number) == nullptr) {
            return false;
        }
        where.line = number;
        if (attribute.empty() && rest.size() == entry.size()) {
            where.node = Node::kChipDir;
            return true;
        }
        where.node = Node::kChipAttr;
        where.attribute = std::string(attribute);
        return attribute == "base" || attribute == "label" || attribute == "ngpio";
    }
    if (entry.substr(0, 4) == "gpio" && parse_number(entry.substr(4), number)) {
        auto found = lines_.find(number);
        if (found == lines_.end() || !found->second->exported) {
            return false;
        }
        where.line = number;
        if (attribute.empty() && rest.size() == entry.size()) {
            where.node = Node::kLineDir;
            return true;
        }
        where.node = Node::kLineAttr;
        where.attribute = std::string(attribute);
        if (attribute == "edge") {
            return found->second->has_edge;
        }
        return attribute == "direction" || attribute == "value" || attribute == "active_low";
    }
    return false;
}

int Board::getattr(std::string_view path, struct stat* st) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    Located where;
    if (!locate(path, where)) {
        return -ENOENT;
    }
    std::memset(st, 0, sizeof(*st));
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = 1;
    mode_t write_bits = readonly_ ? 0 : 0200;
    switch (where.node) {
        case Node::kRoot:
        case Node::kGpioDir:
        case Node::kChipDir:
        case Node::kLineDir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            break;
        case Node::kExport:
        case Node::kUnexport:
            st->st_mode = S_IFREG | write_bits;
            st->st_size = 4096;
            break;
        case Node::kChipAttr:
            st->st_mode = S_IFREG | 0444;
            st->st_size = 4096;
            break;
        case Node::kLineAttr:
            st->st_mode = S_IFREG | 0444 | write_bits;
            st->st_size = 4096;
            break;
        case Node::kI2c:
            st->st_mode = S_IFREG | 0440 | (readonly_ ? 0 : 0220);
            break;
    }
    return 0;
}

int Board::readdir(std::string_view path, std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    Located where;
    if (!locate(path, where)) {
        return -ENOENT;
    }
    switch (where.node) {
        case Node::kRoot:
            names = {"gpio"};
            if (scenario_->i2c_present) {
                names.emplace_back("i2c-0");
            }
            return 0;
        case Node::kGpioDir:
            names = {"export", "unexport"};
            for (const ChipDesc& chip : scenario_->chips) {
                names.push_back("gpiochip" + std::to_string(chip.base));
            }
            for (const auto& [number, l] : lines_) {
                if (l->exported) {
                    names.push_back("gpio" + std::to_string(number));
                }
            }
            return 0;
        case Node::kChipDir:
            names = {"base", "label", "ngpio"};
            return 0;
        case Node::kLineDir:
            names = {"active_low", "direction", "value"};
            if (line(where.line).has_edge) {
                names.emplace_back("edge");
            }
            return 0;
        default:
            return -ENOTDIR;
    }
}

int Board::open(std::string_view path, int flags, uint64_t& handle) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    std::string real = real_path(path);
    json entry = {{"t_ns", now}, {"op", "open"}, {"path", real}, {"flags", flags_text(flags)}};
    auto refuse = [&](int error) {
        entry["errno"] = errno_name(error);
        log(entry);
        return -error;
    };
    Located where;
    if (!locate(path, where)) {
        return refuse(ENOENT);
    }
    if (where.line >= 0 && where.node == Node::kLineAttr) {
        entry["line"] = where.line;
    }
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    bool reading = (flags & O_ACCMODE) != O_WRONLY;
    if (int rc = fault(real, FaultOp::kOpen); rc < 0) {
        return refuse(-rc);
    }
    switch (where.node) {
        case Node::kRoot:
        case Node::kGpioDir:
        case Node::kChipDir:
        case Node::kLineDir:
            return refuse(EISDIR);
        case Node::kExport:
        case Node::kUnexport:
            if (reading) {
                return refuse(EACCES);
            }
            break;
        case Node::kChipAttr:
            if (writing) {
                return refuse(EACCES);
            }
            break;
        default:
            break;
    }
    if (writing && readonly_) {
        return refuse(EACCES);
    }
    auto file = std::make_unique<OpenFile>();
    file->where = where;
    file->path = real;
    file->flags = flags;
    if (where.node == Node::kLineAttr) {
        file->generation = line(where.line).generation;
    }
    handle = next_handle_++;
    files_[handle] = std::move(file);
    log(entry);
    return 0;
}

int Board::create(std::string_view path) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    // sysfs directories have no create operation: a new name cannot be made.
    json entry = {{"t_ns", now},
                  {"op", "open"},
                  {"path", real_path(path)},
                  {"flags", "w,creat"},
                  {"errno", "EACCES"}};
    log(entry);
    return -EACCES;
}

int Board::truncate(std::string_view path) {
    std::lock_guard lock(mutex_);
    Located where;
    if (!locate(path, where)) {
        return -ENOENT;
    }
    // Attributes ignore O_TRUNC; the store that follows replaces the value.
    return readonly_ ? -EACCES : 0;
}

void Board::release(uint64_t handle) {
    std::lock_guard lock(mutex_);
    files_.erase(handle);
}

int Board::line_level(Line& l, int number, int64_t now) {
    if (l.output) {
        return l.out_level;
    }
    auto device = devices_by_line_.find(number);
    if (device == devices_by_line_.end()) {
        return 0;
    }
    return device->second->read(number, now);
}

std::string Board::line_text(int number, const std::string& attribute, int64_t now, int& level) {
    Line& l = line(number);
    level = -1;
    if (attribute == "direction") {
        return l.output ? "out\n" : "in\n";
    }
    if (attribute == "edge") {
        return l.edge + "\n";
    }
    if (attribute == "active_low") {
        return l.active_low ? "1\n" : "0\n";
    }
    int physical = line_level(l, number, now);
    if (physical < 0) {
        level = physical;
        return "";
    }
    level = physical ^ (l.active_low ? 1 : 0);
    return level != 0 ? "1\n" : "0\n";
}

int Board::read(uint64_t handle, char* buffer, size_t size, int64_t offset) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    auto found = files_.find(handle);
    if (found == files_.end()) {
        return -EBADF;
    }
    OpenFile& file = *found->second;
    json entry = {{"t_ns", now}, {"op", "read"}, {"path", file.path}};
    auto refuse = [&](int error) {
        entry["errno"] = errno_name(error);
        log(entry);
        return -error;
    };
    if (file.where.node == Node::kI2c) {
        if (int rc = fault(file.path, FaultOp::kRead); rc < 0) {
            entry = {{"t_ns", now}, {"op", "i2c_read"}, {"addr", file.i2c_address}};
            entry["count"] = size;
            return refuse(-rc);
        }
        I2cMessage message{static_cast<uint16_t>(file.i2c_address),
                           static_cast<uint16_t>(I2C_M_RD | (file.i2c_tenbit ? I2C_M_TEN : 0)),
                           std::vector<uint8_t>(std::min<size_t>(size, kI2cMaxMessage))};
        std::vector<json> logged;
        int got = i2c_message(message, false, now, logged);
        for (json& m : logged) {
            m["count"] = size;  // what read() asked, beyond the message's 8192 bytes too
            log(m);
        }
        if (got > 0) {
            std::memcpy(buffer, message.data.data(), static_cast<size_t>(got));
        }
        return got;
    }
    if (file.where.node == Node::kLineAttr) {
        entry["line"] = file.where.line;
        if (!line(file.where.line).exported ||
            line(file.where.line).generation != file.generation) {
            return refuse(ENODEV);
        }
    }
    if (int rc = fault(file.path, FaultOp::kRead); rc < 0) {
        return refuse(-rc);
    }
    if (offset == 0 || !file.has_snapshot) {
        if (file.where.node == Node::kLineAttr && file.where.attribute == "value") {
            file.seen_events = line(file.where.line).value_events;
        } else {
            file.seen_events = 1;
        }
        int level = -1;
        std::string text;
        switch (file.where.node) {
            case Node::kChipAttr: {
                const ChipDesc* chip = chip_at(file.where.line);
                if (file.where.attribute == "base") {
                    text = std::to_string(chip->base) + "\n";
                } else if (file.where.attribute == "label") {
                    text = chip->label + "\n";
                } else {
                    text = std::to_string(chip->ngpio) + "\n";
                }
                break;
            }
            case Node::kLineAttr:
                text = line_text(file.where.line, file.where.attribute, now, level);
                if (file.where.attribute == "value") {
                    if (level < 0) {
                        return refuse(-level);
                    }
                    entry["level"] = level;
                    record_level(file.where.line, now,
                                 level ^ (line(file.where.line).active_low ? 1 : 0));
                    clock_->advance(static_cast<uint64_t>(scenario_->value_read_cost_ns));
                }
                break;
            default:
                return refuse(EINVAL);
        }
        file.snapshot = text;
        file.has_snapshot = true;
    }
    if (offset > 0) {
        entry["offset"] = offset;
    }
    std::string_view text = file.snapshot;
    size_t start = std::min<size_t>(static_cast<size_t>(offset), text.size());
    size_t count = std::min(size, text.size() - start);
    std::memcpy(buffer, text.data() + start, count);
    entry["bytes"] = bytes_text(text.substr(start, count));
    log(entry);
    return static_cast<int>(count);
}

int Board::store_export(std::string_view text, bool do_export, int& number) {
    long value = 0;
    if (int rc = parse_kernel_long(text, value); rc < 0) {
        return rc;
    }
    if (value < 0 || value > INT_MAX || !on_chip(static_cast<int>(value))) {
        return -EINVAL;
    }
    number = static_cast<int>(value);
    Line& l = line(number);
    if (do_export) {
        if (l.exported || l.busy) {
            return -EBUSY;
        }
        l.exported = true;
        ++l.generation;
        return 0;
    }
    if (!l.exported) {
        return -EINVAL;
    }
    l.exported = false;
    unexported_.push_back(number);
    l.edge = "none";
    l.active_low = false;
    return 0;
}

int Board::store(OpenFile& file, std::string_view text, int64_t now) {
    if (file.where.node == Node::kExport || file.where.node == Node::kUnexport) {
        int number = -1;
        return store_export(text, file.where.node == Node::kExport, number);
    }
    if (file.where.node != Node::kLineAttr) {
        return -EACCES;
    }
    int number = file.where.line;
    Line& l = line(number);
    auto device = devices_by_line_.find(number);
    LineDevice* model = device == devices_by_line_.end() ? nullptr : device->second;
    const std::string& attribute = file.where.attribute;
    if (attribute == "direction") {
        if (sysfs_equal(text, "in")) {
            l.output = false;
            if (model != nullptr) {
                model->driven(number, now, false, 0);
                // A peek, not a read: only reads of the value file take a sequence's values.
                if (int level = model->peek(number, now); level >= 0) {
                    record_level(number, now, level);
                }
            }
        } else if (sysfs_equal(text, "out") || sysfs_equal(text, "low") ||
                   sysfs_equal(text, "high")) {
            l.output = true;
            l.out_level = sysfs_equal(text, "high") ? 1 : 0;
            record_level(number, now, l.out_level);
            if (model != nullptr) {
                model->driven(number, now, true, l.out_level);
            }
        } else {
            return -EINVAL;
        }
        return 0;
    }
    if (attribute == "edge") {
        static constexpr const char* kEdges[] = {"none", "rising", "falling", "both"};
        for (const char* edge : kEdges) {
            if (sysfs_equal(text, edge)) {
                if (l.output && std::strcmp(edge, "none") != 0) {
                    return -EIO;
                }
                l.edge = edge;
                edges_armed_.notify_all();
                return 0;
            }
        }
        return -EINVAL;
    }
    long value = 0;
    if (int rc = parse_kernel_long(text, value); rc < 0) {
        return rc;
    }
    if (attribute == "active_low") {
        l.active_low = value != 0;
        return 0;
    }
    // value
    if (!l.output) {
        return -EPERM;
    }
    l.out_level = (value != 0 ? 1 : 0) ^ (l.active_low ? 1 : 0);
    record_level(number, now, l.out_level);
    if (model != nullptr) {
        model->driven(number, now, true, l.out_level);
    }
    return 0;
}

int Board::write(uint64_t handle, const char* buffer, size_t size, int64_t /*offset*/) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    auto found = files_.find(handle);
    if (found == files_.end()) {
        return -EBADF;
    }
    OpenFile& file = *found->second;
    std::string_view text(buffer, size);
    json entry = {{"t_ns", now}, {"op", "write"}, {"path", file.path}};
    auto refuse = [&](int error) {
        entry["errno"] = errno_name(error);
        log(entry);
        return -error;
    };
    if (file.where.node == Node::kI2c) {
        size = std::min<size_t>(size, kI2cMaxMessage);
        I2cMessage message{static_cast<uint16_t>(file.i2c_address),
                           static_cast<uint16_t>(file.i2c_tenbit ? I2C_M_TEN : 0),
                           std::vector<uint8_t>(buffer, buffer + size)};
        if (int rc = fault(file.path, FaultOp::kWrite); rc < 0) {
            entry = {{"t_ns", now}, {"op", "i2c_write"}, {"addr", file.i2c_address}};
            entry["data"] = message.data;
            return refuse(-rc);
        }
        std::vector<json> logged;
        int taken = i2c_message(message, false, now, logged);
        for (const json& m : logged) {
            log(m);
        }
        return taken;
    }
    entry["bytes"] = bytes_text(text);
    if (file.where.node == Node::kLineAttr) {
        entry["line"] = file.where.line;
        if (!line(file.where.line).exported ||
            line(file.where.line).generation != file.generation) {
            return refuse(ENODEV);
        }
    }
    if (size == 0) {
        log(entry);
        return 0;
    }
    if (int rc = fault(file.path, FaultOp::kWrite); rc < 0) {
        return refuse(-rc);
    }
    if (file.where.node == Node::kExport || file.where.node == Node::kUnexport) {
        int number = -1;
        int rc = store_export(text, file.where.node == Node::kExport, number);
        if (number >= 0) {
            entry["line"] = number;
        }
        if (rc < 0) {
            return refuse(-rc);
        }
    } else if (int rc = store(file, text, now); rc < 0) {
        return refuse(-rc);
    }
    log(entry);
    return static_cast<int>(size);
}

int Board::i2c_message(I2cMessage& message, bool restart, int64_t now, std::vector<json>& logged) {
    bool reading = (message.flags & I2C_M_RD) != 0;
    bool tenbit = (message.flags & I2C_M_TEN) != 0;
    json entry = {
        {"t_ns", now}, {"op", reading ? "i2c_read" : "i2c_write"}, {"addr", message.address}};
    if (tenbit) {
        entry["tenbit"] = true;
    }
    if (restart) {
        entry["restart"] = true;
    }
    if (reading) {
        entry["count"] = message.data.size();
    } else {
        entry["data"] = message.data;
    }
    auto refuse = [&](int error) {
        entry["errno"] = errno_name(error);
        logged.push_back(entry);
        return -error;
    };
    I2cDevice* device = nullptr;
    for (auto& d : scenario_->i2c_devices) {
        if (!tenbit && d.address == message.address) {
            device = d.device.get();
        }
    }
    if (device == nullptr) {
        return refuse(scenario_->i2c_nack_errno);
    }
    if (!reading) {
        int taken = device->write(message.data.data(), message.data.size(), now);
        if (taken < 0) {
            return refuse(-taken);
        }
        logged.push_back(entry);
        return taken;
    }
    int got = 0;
    if ((message.flags & I2C_M_RECV_LEN) != 0) {
        // The first byte is the count of those that follow the bytes the caller counted.
        size_t extra = message.data.size();
        got = device->read(message.data.data(), 1, now);
        if (got < 0) {
            return refuse(-got);
        }
        uint8_t count = got == 1 ? message.data[0] : 0xff;
        if (count < 1 || count > I2C_SMBUS_BLOCK_MAX) {
            return refuse(EPROTO);
        }
        message.data.resize(extra + count);
        int more = device->read(message.data.data() + 1, message.data.size() - 1, now);
        if (more < 0) {
            return refuse(-more);
        }
        got += more;
        entry["count"] = message.data.size();
        entry["recv_len"] = true;
    } else {
        got = device->read(message.data.data(), message.data.size(), now);
        if (got < 0) {
            return refuse(-got);
        }
    }
    entry["data"] = std::vector<uint8_t>(message.data.begin(), message.data.begin() + got);
    logged.push_back(entry);
    return got;
}

int Board::i2c_transfer(std::vector<I2cMessage>& messages, int64_t now, std::vector<json>& logged) {
    for (size_t i = 0; i < messages.size(); ++i) {
        int rc = i2c_message(messages[i], i > 0, now, logged);
        if (rc < 0) {
            return rc;
        }
        if ((messages[i].flags & I2C_M_RD) != 0) {
            // The master clocks every byte it asked for; where no device drives the bus its
            // pull-up reads as ones.
            std::fill(messages[i].data.begin() + rc, messages[i].data.end(), 0xff);
        }
    }
    return static_cast<int>(messages.size());
}

int Board::ioctl(uint64_t handle, unsigned int request, uint64_t argument, pid_t caller) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    auto found = files_.find(handle);
    if (found == files_.end()) {
        return -EBADF;
    }
    OpenFile& file = *found->second;
    if (file.where.node != Node::kI2c) {
        return -ENOTTY;
    }
    const char* name = i2c_request_name(request);
    json entry = {{"t_ns", now}, {"op", "ioctl"}, {"path", file.path}};
    entry["request"] = name != nullptr ? json(name) : json(request);
    entry["arg"] = argument;
    auto refuse = [&](int error) {
        entry["errno"] = errno_name(error);
        log(entry);
        return -error;
    };
    if (int rc = fault(file.path, FaultOp::kIoctl); rc < 0) {
        return refuse(-rc);
    }
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            if (argument > (file.i2c_tenbit ? 0x3ffu : 0x7fu)) {
                return refuse(EINVAL);
            }
            if (request == I2C_SLAVE && !file.i2c_tenbit) {
                for (const auto& d : scenario_->i2c_devices) {
                    if (d.address == static_cast<int>(argument) && d.driver_owned) {
                        return refuse(EBUSY);
                    }
                }
            }
            file.i2c_address = static_cast<int>(argument);
            break;
        }
        case I2C_TIMEOUT:
        case I2C_RETRIES:
            if (argument > INT_MAX) {
                return refuse(EINVAL);
            }
            break;
        case I2C_TENBIT:
            file.i2c_tenbit = argument != 0;
            break;
        case I2C_PEC:
            file.i2c_pec = argument != 0;
            break;
        case I2C_FUNCS:
        case I2C_RDWR:
        case I2C_SMBUS: {
            // The data behind the pointer is in the caller, where FUSE leaves it.
            CallerMemory memory(caller);
            std::vector<json> messages;
            I2cTransfer transfer = [&](std::vector<I2cMessage>& sent) {
                return i2c_transfer(sent, now, messages);
            };
            int rc = 0;
            if (request == I2C_FUNCS) {
                rc = i2c_funcs_ioctl(memory, argument);
            } else if (request == I2C_RDWR) {
                rc = i2c_rdwr_ioctl(memory, argument, transfer, entry);
            } else {
                I2cClient client{file.i2c_address, file.i2c_tenbit, file.i2c_pec};
                rc = i2c_smbus_ioctl(memory, argument, client, transfer, entry);
            }
            if (rc < 0) {
                entry["errno"] = errno_name(-rc);
            }
            log(entry);
            for (const json& message : messages) {
                log(message);
            }
            return rc;
        }
        default:
            return refuse(ENOTTY);
    }
    log(entry);
    return 0;
}

std::string Board::control(std::string_view command) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    edges_armed_.notify_all();  // a model's input may bring its next change forward
    json entry = {{"t_ns", now}, {"op", "event"}, {"action", std::string(command)}};
    auto answer = [&](const std::string& error) {
        if (!error.empty()) {
            entry["error"] = error;
        }
        log(entry);
        return error.empty() ? std::string("ok") : "error: " + error;
    };
    auto word_end = command.find(' ');
    std::string_view verb = command.substr(0, word_end);
    std::string_view rest =
        word_end == std::string_view::npos ? std::string_view() : command.substr(word_end + 1);
    if (verb == "time") {
        return "ok " + std::to_string(now);
    }
    if (verb == "readonly" || verb == "writable") {
        readonly_ = verb == "readonly";
        return answer("");
    }
    if (verb == "export" || verb == "unexport") {
        int number = -1;
        int rc = store_export(rest, verb == "export", number);
        if (number >= 0) {
            entry["line"] = number;
        }
        return answer(rc < 0 ? std::string(std::strerror(-rc)) : std::string());
    }
    if (verb == "line" || verb == "i2c") {
        auto number_end = rest.find(' ');
        std::string_view target = rest.substr(0, number_end);
        std::string_view what =
            number_end == std::string_view::npos ? std::string_view() : rest.substr(number_end + 1);
        long number = 0;
        if (parse_kernel_long(target, number) < 0 || number < 0 || number > INT_MAX) {
            return answer("'" + std::string(target) + "' is no number");
        }
        if (verb == "line") {
            entry["line"] = number;
            auto device = devices_by_line_.find(static_cast<int>(number));
            if (device == devices_by_line_.end()) {
                return answer("line " + std::to_string(number) + " has no model");
            }
            std::string error = device->second->control(what, now);
            // The sweep has reached now already: collect the change made at this instant
            // from this device alone.
            std::vector<Transition> changes;
            device->second->transitions(now - 1, now, changes);
            for (const Transition& change : changes) {
                if (!line(change.line).output) {
                    record_level(change.line, change.t_ns, change.level);
                }
            }
            return answer(error);
        }
        for (auto& d : scenario_->i2c_devices) {
            if (d.address == number) {
                return answer(d.device->control(what, now));
            }
        }
        return answer("no device at address " + std::to_string(number));
    }
    return answer(
        "unknown command; try: line N CMD, i2c ADDR CMD, export N, unexport N, "
        "readonly, writable, time");
}

bool Board::write_vcd(const std::string& path, std::string& error) {
    std::lock_guard lock(mutex_);
    int64_t end = board_time();
    sweep_transitions(end);
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    auto identifier = [](size_t index) {
        std::string id;
        do {
            id.push_back(static_cast<char>('!' + index % 94));
            index /= 94;
        } while (index > 0);
        return id;
    };
    out << "$comment simboard: the level of every GPIO line the run touched $end\n"
        << "$timescale 1 ns $end\n$scope module board $end\n";
    std::vector<std::pair<int, std::string>> ids;
    for (const auto& [number, history] : levels_) {
        ids.emplace_back(number, identifier(ids.size()));
        out << "$var wire 1 " << ids.back().second << " gpio" << number << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";
    // Merge the histories into one time-ordered dump.
    std::vector<std::tuple<int64_t, size_t, int>> changes;
    for (size_t i = 0; i < ids.size(); ++i) {
        for (const auto& [t, level] : levels_[ids[i].first]) {
            changes.emplace_back(t, i, level);
        }
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    out << "#0\n$dumpvars\n";
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto& history = levels_[ids[i].first];
        bool starts_at_zero = !history.empty() && history.front().first == 0;
        // The level a line settled at within time 0 (a line driven at once starts driven).
        int level_at_zero = 0;
        for (const auto& [t, level] : history) {
            if (t == 0) {
                level_at_zero = level;
            }
        }
        out << (starts_at_zero ? static_cast<char>('0' + level_at_zero) : 'x') << ids[i].second
            << "\n";
    }
    out << "$end\n";
    int64_t current = 0;
    for (const auto& [t, index, level] : changes) {
        if (t == 0) {
            continue;
        }
        if (t != current) {
            out << "#" << t << "\n";
            current = t;
        }
        out << level << ids[index].second << "\n";
    }
    if (end > current) {
        out << "#" << end << "\n";
    }
    out.close();
    if (!out) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace simboard
