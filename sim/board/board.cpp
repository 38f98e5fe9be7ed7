// SPDX-License-Identifier: MIT
#include "board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sysfs_attributes.h"

namespace simboard {

Board::Board(std::unique_ptr<Scenario> scenario, std::shared_ptr<simclock::BoardClock> clock,
             int log_fd)
    : scenario_(std::move(scenario)),
      clock_(std::move(clock)),
      log_(log_fd),
      gpio_(*scenario_),
      i2c_(scenario_->i2c_devices, scenario_->i2c_nack_errno),
      faults_(scenario_->faults),
      readonly_(scenario_->readonly) {
    std::stable_sort(scenario_->events.begin(), scenario_->events.end(),
                     [](const EventDesc& a, const EventDesc& b) { return a.at_ns < b.at_ns; });
    waveforms_.set_change_observer([this](int number, int64_t t_ns, int before, int after) {
        level_changed(number, t_ns, before, after);
    });
    // Levels at the start, so that every waveform begins defined.
    for (const auto& [number, l] : gpio_.lines()) {
        if (l.output) {
            waveforms_.start(number, l.out_level);
        } else if (LineDevice* model = gpio_.model(number); model != nullptr) {
            if (int level = model->peek(number, 0); level >= 0) {
                waveforms_.start(number, level);
            }
        }
    }
}

Board::~Board() = default;

bool Board::has_unexported() {
    std::lock_guard lock(mutex_);
    return gpio_.has_unexported();
}

std::vector<std::string> Board::take_unexported_entries() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> entries;
    for (int number : gpio_.take_unexported()) {
        for (std::string& path : line_entries(number, gpio_)) {
            entries.push_back(std::move(path));
        }
    }
    return entries;
}

void Board::keep_waveforms(bool keep) {
    std::lock_guard lock(mutex_);
    waveforms_.keep_history(keep);
}

void Board::set_observer(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    log_.set_observer(std::move(observer));
}

void Board::start_log(int fd) {
    std::lock_guard lock(mutex_);
    log_.set_file(fd);
}

int Board::close_log(const LogFields& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.empty()) {
        log_.write_to_file(entry);
    }
    return log_.failure();
}

void Board::spool_waveforms(int fd) {
    std::lock_guard lock(mutex_);
    waveforms_.spool_to(fd);
}

bool Board::write_vcd(const std::string& path, const std::function<bool()>& stop,
                      int64_t& stopped_at, std::string& error) {
    std::lock_guard lock(mutex_);
    // The dump goes on until every answer a device began is over (a DHT12's last low phase
    // and its release after the reader has its bits), however soon the command ended.
    int64_t end = board_time();
    int64_t answered = -1;
    for (const auto& model : gpio_.models()) {
        answered = std::max(answered, model->answer_ends(end));
    }
    if (answered >= 0) {
        // A microsecond more, so that the level the answer left is seen for a span: viewers
        // and decoders take a level from the time it lasts.
        end = answered + 1000;
    }
    return waveforms_.write_vcd(path, end, gpio_, stop, stopped_at, error);
}

int64_t Board::levels_from(int64_t from_ns,
                           std::map<int, std::vector<std::pair<int64_t, int>>>& out) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    waveforms_.sweep(now, gpio_);
    waveforms_.levels_from(from_ns, out);
    return now;
}

BoardSnapshot Board::snapshot() {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    BoardSnapshot snapshot;
    snapshot.t_ns = now;
    for (const auto& [number, l] : gpio_.lines()) {
        LineDevice* model = gpio_.model(number);
        if (!l.exported && l.request == 0 && model == nullptr && !waveforms_.has(number)) {
            continue;
        }
        BoardSnapshot::LineState state;
        state.number = number;
        state.exported = l.exported;
        state.output = l.output;
        state.level = l.output ? l.out_level : (model != nullptr ? model->peek(number, now) : 0);
        state.edge = l.edge;
        state.active_low = l.active_low;
        if (l.request != 0) {
            state.requested_by = l.request_consumer;
        }
        if (model != nullptr) {
            state.model = gpio_.model_kind(number);
            state.inputs = model->inputs();
        }
        snapshot.lines.push_back(std::move(state));
    }
    for (const I2cDeviceDesc& device : i2c_.devices()) {
        snapshot.i2c.push_back({device.address, device.kind, device.device->inputs()});
    }
    return snapshot;
}

std::string Board::path_name(std::string_view path) {
    Located where;
    if (locate(path, gpio_, scenario_->i2c_present, where)) {
        return where.path;
    }
    size_t slash = path.rfind('/');
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (locate(parent, gpio_, scenario_->i2c_present, where)) {
        return where.path + std::string(path.substr(slash));
    }
    return "/sys" + std::string(path);
}

std::string Board::owner_key(const Located& where) const {
    // A line's nodes are made anew at each export, with the kernel's owners and modes.
    const Line* line = where.of_line ? gpio_.find(where.line) : nullptr;
    return line == nullptr ? where.path : where.path + "@" + std::to_string(line->generation);
}

void Board::stat_of(const Located& where, struct stat* st) const {
    std::memset(st, 0, sizeof(*st));
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = 1;
    mode_t write_bits = readonly_ ? 0 : 0200;
    switch (where.node) {
        case Node::kDir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            break;
        case Node::kLink:
            st->st_mode = S_IFLNK | 0777;
            st->st_size = static_cast<off_t>(where.text.size());
            break;
        case Node::kText:
            st->st_mode = S_IFREG | 0444 | (where.writable ? write_bits : 0);
            st->st_size = 4096;
            break;
        case Node::kExport:
        case Node::kUnexport:
            st->st_mode = S_IFREG | write_bits;
            st->st_size = 4096;
            break;
        case Node::kChipAttr:
        case Node::kDebugGpio:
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
    if (auto changed = owners_.find(owner_key(where)); changed != owners_.end()) {
        st->st_mode = (st->st_mode & S_IFMT) | changed->second.mode;
        st->st_uid = changed->second.uid;
        st->st_gid = changed->second.gid;
    }
}

int Board::getattr(std::string_view path, struct stat* st) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    Located where;
    if (!locate(path, gpio_, scenario_->i2c_present, where)) {
        return -ENOENT;
    }
    stat_of(where, st);
    return 0;
}

int Board::readdir(std::string_view path, std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    Located where;
    if (!locate(path, gpio_, scenario_->i2c_present, where)) {
        return -ENOENT;
    }
    if (where.node != Node::kDir) {
        return -ENOTDIR;
    }
    names = where.entries;
    return 0;
}

int Board::readlink(std::string_view path, std::string& target) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    Located where;
    if (!locate(path, gpio_, scenario_->i2c_present, where)) {
        return -ENOENT;
    }
    if (where.node != Node::kLink) {
        return -EINVAL;
    }
    target = where.text;
    return 0;
}

int Board::set_owner(std::string_view path, const mode_t* mode, const uid_t* uid, const gid_t* gid,
                     uid_t caller) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    Located where;
    if (!locate(path, gpio_, scenario_->i2c_present, where)) {
        return -ENOENT;
    }
    struct stat st {};
    stat_of(where, &st);
    LogEntry entry(log_, {{"t_ns", now}, {"op", "setattr"}, {"path", where.path}});
    // kernfs keeps what root sets; anyone else may only change the mode of a node they own.
    if (caller != 0 && (uid != nullptr || gid != nullptr || st.st_uid != caller)) {
        return entry.refuse(EPERM);
    }
    Owner owner{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    if (mode != nullptr) {
        owner.mode = *mode & 07777;
        entry.set("mode", owner.mode);
    }
    if (uid != nullptr) {
        owner.uid = *uid;
        entry.set("uid", owner.uid);
    }
    if (gid != nullptr) {
        owner.gid = *gid;
        entry.set("gid", owner.gid);
    }
    owners_[owner_key(where)] = owner;
    return entry.taken(0);
}

int Board::open(std::string_view path, int flags, uint64_t& handle) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    Located where;
    bool found = locate(path, gpio_, scenario_->i2c_present, where);
    LogEntry entry(log_, [&] {
        return LogFields{{"t_ns", now},
                         {"op", "open"},
                         {"path", found ? where.path : path_name(path)},
                         {"flags", flags_text(flags)}};
    });
    if (!found) {
        return entry.refuse(ENOENT);
    }
    if (where.line >= 0 && where.node == Node::kLineAttr) {
        entry.set("line", where.line);
    }
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    bool reading = (flags & O_ACCMODE) != O_WRONLY;
    if (int rc = faults_.check(where.path, FaultOp::kOpen); rc < 0) {
        return entry.refuse(-rc);
    }
    switch (where.node) {
        case Node::kDir:
            return entry.refuse(EISDIR);
        case Node::kLink:
            return entry.refuse(ELOOP);
        case Node::kExport:
        case Node::kUnexport:
            if (reading) {
                return entry.refuse(EACCES);
            }
            break;
        case Node::kChipAttr:
        case Node::kDebugGpio:
            if (writing) {
                return entry.refuse(EACCES);
            }
            break;
        case Node::kText:
            if (writing && !where.writable) {
                return entry.refuse(EACCES);
            }
            break;
        default:
            break;
    }
    if (writing && readonly_) {
        return entry.refuse(EACCES);
    }
    auto file = std::make_unique<OpenFile>();
    file->where = where;
    file->path = where.path;
    file->flags = flags;
    if (where.node == Node::kLineAttr) {
        file->generation = gpio_.line(where.line).generation;
    }
    handle = next_handle_++;
    files_[handle] = std::move(file);
    return entry.taken(0);
}

int Board::create(std::string_view path) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    // sysfs directories have no create operation: a new name cannot be made.
    LogEntry entry(
        log_, {{"t_ns", now}, {"op", "open"}, {"path", path_name(path)}, {"flags", "w,creat"}});
    return entry.refuse(EACCES);
}

int Board::truncate(std::string_view path) {
    std::lock_guard lock(mutex_);
    Located where;
    if (!locate(path, gpio_, scenario_->i2c_present, where)) {
        return -ENOENT;
    }
    // Attributes ignore O_TRUNC; the store that follows replaces the value.
    return readonly_ ? -EACCES : 0;
}

void Board::release(uint64_t handle) {
    std::lock_guard lock(mutex_);
    files_.erase(handle);
}

Board::OpenFile* Board::begin(uint64_t handle, int64_t& now) {
    now = board_time();
    apply_events(now);
    auto found = files_.find(handle);
    return found == files_.end() ? nullptr : found->second.get();
}

bool Board::stale(const OpenFile& file) const {
    if (file.where.node != Node::kLineAttr) {
        return false;
    }
    const Line* line = gpio_.find(file.where.line);
    return line == nullptr || !line->exported || line->generation != file.generation;
}

// The text of an attribute, as a read at offset 0 takes it.
int Board::show(OpenFile& file, int64_t now, LogEntry& entry) {
    std::string text;
    switch (file.where.node) {
        case Node::kChipAttr:
            text = chip_attribute(file.where.attribute)->show(*gpio_.chip_at(file.where.line));
            break;
        case Node::kLineAttr: {
            int number = file.where.line;
            LineContext context{gpio_.line(number), number, gpio_.model(number), waveforms_, now};
            if (int rc = line_attribute(file.where.attribute)->show(context, text); rc < 0) {
                return rc;
            }
            if (context.level >= 0) {
                entry.set("level", context.level);
                clock_->advance(static_cast<uint64_t>(scenario_->value_read_cost_ns));
            }
            break;
        }
        case Node::kText:
            text = file.where.text;
            break;
        case Node::kDebugGpio:
            text = debugfs_gpio_text(gpio_, now);
            break;
        default:
            return -EINVAL;
    }
    file.snapshot = text;
    file.has_snapshot = true;
    return 0;
}

void Board::level_changed(int number, int64_t t_ns, int before, int after) {
    Line& line = gpio_.line(number);
    if (line.request != 0) {
        request_edge(number, line, t_ns, before, after);
    }
    bool rising = false;
    if (!line.edge_fires(before, after, rising)) {
        return;
    }
    ++line.value_events;
    if (log_.wanted()) {
        log_.write({{"t_ns", t_ns},
                    {"op", "edge"},
                    {"line", number},
                    {"edge", rising ? "rising" : "falling"}});
    }
    for (auto& [handle, file] : files_) {
        if (file->poll_waiting && file->where.node == Node::kLineAttr &&
            file->where.line == number && file->where.attribute == "value" &&
            file->generation == line.generation) {
            file->poll_waiting = false;
            if (poll_waker_) {
                poll_waker_(handle);
            }
        }
    }
}

bool Board::has_poll_waiter() const {
    return std::any_of(files_.begin(), files_.end(),
                       [](const auto& open) { return open.second->poll_waiting; });
}

int64_t Board::next_armed_change() const {
    int64_t next = -1;
    auto take = [&next](int64_t t) { next = next < 0 ? t : std::min(next, t); };
    for (const auto& [handle, file] : files_) {
        if (!file->poll_waiting || file->where.node != Node::kLineAttr ||
            file->where.attribute != "value") {
            continue;
        }
        // Only an edge armed in `edge` wakes the poller.
        if (const Line* line = gpio_.find(file->where.line);
            line == nullptr || line->edge == "none") {
            continue;
        }
        if (LineDevice* model = gpio_.model(file->where.line); model != nullptr) {
            if (int64_t t = model->next_change(waveforms_.swept_until()); t >= 0) {
                take(t);
            }
        }
    }
    // Lines whose edges a character-device request detects.
    for (const auto& [id, request] : requests_) {
        for (int number : request.numbers) {
            const Line* line = gpio_.find(number);
            LineDevice* model = gpio_.model(number);
            if (line == nullptr || !(line->detect_rising || line->detect_falling)) {
                continue;
            }
            if (model != nullptr) {
                if (int64_t t = model->next_change(waveforms_.swept_until()); t >= 0) {
                    take(t);
                }
            }
            if (line->debounce_since >= 0) {
                take(line->debounce_since + int64_t{line->debounce_us} * 1000);
            }
        }
    }
    // An event of the scenario may change a line too.
    if (next >= 0 && next_event_ < scenario_->events.size()) {
        take(scenario_->events[next_event_].at_ns);
    }
    return next;
}

void Board::publish_next_wake() {
    int64_t next = next_armed_change();
    clock_->set_next_wake(next < 0 ? simclock::kNoWake : static_cast<uint64_t>(next));
}

void Board::set_poll_waker(std::function<void(uint64_t handle)> waker) {
    std::lock_guard lock(mutex_);
    poll_waker_ = std::move(waker);
}

int Board::poll(uint64_t handle, bool waiting, unsigned& events) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    OpenFile* file = begin(handle, now);
    if (file == nullptr) {
        return -EBADF;
    }
    events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    if (file->where.node == Node::kI2c) {
        return 0;  // i2c-dev has no poll of its own
    }
    uint64_t current = 1;
    if (file->where.node == Node::kLineAttr && file->where.attribute == "value") {
        current = gpio_.line(file->where.line).value_events;
    }
    // A removed node, or a change the descriptor has not read yet.
    if (stale(*file) || file->seen_events != current) {
        events |= POLLPRI | POLLERR;
        file->poll_waiting = false;
        return 0;
    }
    if (waiting) {
        file->poll_waiting = true;
        // Before the answer, so that a program under the virtual clock that goes on waiting
        // knows how far board time may run.
        publish_next_wake();
        edges_armed_.notify_all();
    }
    return 0;
}

void Board::serve_timed_edges() {
    std::unique_lock lock(mutex_);
    for (;;) {
        apply_events(board_time());
        publish_next_wake();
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

int Board::read(uint64_t handle, char* buffer, size_t size, int64_t offset) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    OpenFile* file = begin(handle, now);
    if (file == nullptr) {
        return -EBADF;
    }
    LogEntry entry(log_, [&] {
        return LogFields{{"t_ns", now}, {"op", "read"}, {"path", file->path}};
    });
    if (file->where.node == Node::kI2c) {
        return i2c_.read(file->i2c, buffer, size, now, faults_.check(file->path, FaultOp::kRead),
                         log_);
    }
    if (file->where.node == Node::kLineAttr) {
        entry.set("line", file->where.line);
        if (stale(*file)) {
            return entry.refuse(ENODEV);
        }
    }
    if (int rc = faults_.check(file->path, FaultOp::kRead); rc < 0) {
        return entry.refuse(-rc);
    }
    // As seq_file reads: a read that goes on where the descriptor's last one ended serves
    // the text made then; any other (from 0, or after an lseek elsewhere) makes it anew.
    if (!file->has_snapshot || offset == 0 || offset != file->read_end) {
        // The descriptor has seen the file's changes so far, as kernfs notes at each show.
        file->seen_events = file->where.node == Node::kLineAttr && file->where.attribute == "value"
                                ? gpio_.line(file->where.line).value_events
                                : 1;
        if (int rc = show(*file, now, entry); rc < 0) {
            return entry.refuse(-rc);
        }
    }
    if (offset > 0) {
        entry.set("offset", offset);
    }
    std::string_view text = file->snapshot;
    size_t start = std::min<size_t>(static_cast<size_t>(offset), text.size());
    size_t count = std::min(size, text.size() - start);
    std::memcpy(buffer, text.data() + start, count);
    file->read_end = offset + static_cast<int64_t>(count);
    entry.set("bytes", bytes_text(text.substr(start, count)));
    return entry.taken(static_cast<int>(count));
}

int Board::store(OpenFile& file, std::string_view text, int64_t now) {
    if (file.where.node == Node::kText) {
        return store_driver_core(file.where.attribute, text);
    }
    if (file.where.node != Node::kLineAttr) {
        return -EACCES;
    }
    int number = file.where.line;
    LineContext context{gpio_.line(number), number, gpio_.model(number), waveforms_, now};
    return line_attribute(file.where.attribute)->store(context, text);
}

int Board::write(uint64_t handle, const char* buffer, size_t size, int64_t /*offset*/) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    OpenFile* file = begin(handle, now);
    if (file == nullptr) {
        return -EBADF;
    }
    std::string_view text(buffer, size);
    LogEntry entry(log_, [&] {
        return LogFields{{"t_ns", now}, {"op", "write"}, {"path", file->path}};
    });
    if (file->where.node == Node::kI2c) {
        return i2c_.write(file->i2c, buffer, size, now, faults_.check(file->path, FaultOp::kWrite),
                          log_);
    }
    entry.set("bytes", bytes_text(text));
    if (file->where.node == Node::kLineAttr) {
        entry.set("line", file->where.line);
        if (stale(*file)) {
            return entry.refuse(ENODEV);
        }
    }
    if (size == 0) {
        return entry.taken(0);
    }
    if (int rc = faults_.check(file->path, FaultOp::kWrite); rc < 0) {
        return entry.refuse(-rc);
    }
    if (file->where.node == Node::kExport || file->where.node == Node::kUnexport) {
        int number = -1;
        const bool exporting = file->where.node == Node::kExport;
        release_closed_requests(now);
        int rc = store_export(gpio_, text, exporting, number);
        if (number >= 0) {
            entry.set("line", number);
        }
        if (rc < 0) {
            return entry.refuse(-rc);
        }
        // The kernel requests an exported line, and line-info watchers hear of it.
        line_changed(number, exporting ? LineChange::kRequested : LineChange::kReleased, now);
    } else if (int rc = store(*file, text, now); rc < 0) {
        return entry.refuse(-rc);
    }
    // An edge armed, or a line a model drives changed hands: the poller's next change may move.
    // With no poller there is nothing to time, and the run's many writes wake no one.
    if (has_poll_waiter()) {
        edges_armed_.notify_all();
    }
    return entry.taken(static_cast<int>(size));
}

int Board::ioctl(uint64_t handle, unsigned int request, uint64_t argument, pid_t caller) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    OpenFile* file = begin(handle, now);
    if (file == nullptr) {
        return -EBADF;
    }
    if (file->where.node != Node::kI2c) {
        return -ENOTTY;
    }
    LogEntry entry(log_, {{"t_ns", now}, {"op", "ioctl"}, {"path", file->path}});
    return i2c_.ioctl(file->i2c, request, argument, caller, now,
                      faults_.check(file->path, FaultOp::kIoctl), entry, log_);
}

}  // namespace simboard
