// SPDX-License-Identifier: MIT
#include "board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "control_commands.h"
#include "node_ops.h"

namespace simboard {

Board::Board(std::unique_ptr<Scenario> scenario, std::shared_ptr<simclock::BoardClock> clock,
             int log_fd)
    : scenario_(std::move(scenario)),
      clock_(std::move(clock)),
      log_(log_fd),
      gpio_(*scenario_),
      i2c_(scenario_->i2c_devices, scenario_->i2c_nack_errno, scenario_->i2c_smbus_only),
      faults_(scenario_->faults),
      readonly_(scenario_->readonly) {
    std::stable_sort(scenario_->events.begin(), scenario_->events.end(),
                     [](const EventDesc& a, const EventDesc& b) { return a.at_ns < b.at_ns; });
    // Every level a line shows goes to the dump, and may be an edge that pollers or requests
    // wait for.
    gpio_.set_taken_listener([this](int64_t t_ns) { waveforms_.taken_until(t_ns); });
    gpio_.set_level_listener([this](int number, int64_t t_ns, int before, int after) {
        waveforms_.record(number, t_ns, after);
        if (before >= 0 && before != after) {
            requests_.level_changed(gpio_, log_, number, t_ns, before, after);
            if (waits_.level_changed(gpio_, log_, number, t_ns, before, after) &&
                change_notifier_) {
                ++unraised_changes_;
                change_notifier_(path_name(std::string(kClassGpio) + "/gpio" +
                                           std::to_string(number) + "/value"));
            }
        }
    });
    waveforms_.start(gpio_.starting_levels());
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
    // The models' changes up to the end, a piece at a time, as the stop allows.
    bool stopped = false;
    while (gpio_.changes_taken_until() < end && !(stopped = stop && stop())) {
        gpio_.take_piece(end);
    }
    return waveforms_.write_vcd(
        path, end, [&] { return stopped || (stop && stop()); }, stopped_at, error);
}

bool Board::write_vcd_so_far(const std::string& path, std::string& error) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    gpio_.take_model_changes(now);
    return waveforms_.write_vcd_so_far(path, now, error);
}

int64_t Board::levels_from(int64_t from_ns,
                           std::map<int, std::vector<std::pair<int64_t, int>>>& out) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    gpio_.take_model_changes(now);
    waveforms_.levels_from(from_ns, out);
    return now;
}

BoardSnapshot Board::snapshot() {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    BoardSnapshot snapshot = snapshot_of(gpio_, i2c_, waveforms_, now);
    snapshot.i2c_bus = scenario_->served_i2c_bus();
    return snapshot;
}

std::string Board::path_name(std::string_view path) {
    Located where;
    if (locate(path, gpio_, scenario_->served_i2c_bus(), where)) {
        return where.path;
    }
    size_t slash = path.rfind('/');
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (locate(parent, gpio_, scenario_->served_i2c_bus(), where)) {
        return where.path + std::string(path.substr(slash));
    }
    return "/sys" + std::string(path);
}

void Board::stat_of(const Located& where, struct stat* st) const {
    std::memset(st, 0, sizeof(*st));
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = 1;
    node_ops(where.node).stat(where, !readonly_, st);
    owners_.apply(where, gpio_, st);
}

int Board::getattr(std::string_view path, struct stat* st) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    Located where;
    if (!locate(path, gpio_, scenario_->served_i2c_bus(), where)) {
        return -ENOENT;
    }
    stat_of(where, st);
    return 0;
}

int Board::readdir(std::string_view path, std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    Located where;
    if (!locate(path, gpio_, scenario_->served_i2c_bus(), where)) {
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
    if (!locate(path, gpio_, scenario_->served_i2c_bus(), where)) {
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
    if (!locate(path, gpio_, scenario_->served_i2c_bus(), where)) {
        return -ENOENT;
    }
    struct stat st {};
    stat_of(where, &st);
    LogEntry entry(log_, {{"t_ns", now}, {"op", "setattr"}, {"path", where.path}});
    return owners_.set(where, gpio_, st, mode, uid, gid, caller, entry);
}

int Board::open(std::string_view path, int flags, uint64_t& handle) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    Located where;
    bool found = locate(path, gpio_, scenario_->served_i2c_bus(), where);
    LogEntry entry(log_, [&] {
        return LogFields{{"t_ns", now},
                         {"op", "open"},
                         {"path", found ? where.path : path_name(path)},
                         {"flags", flags_text(flags)}};
    });
    if (!found) {
        return entry.refuse(ENOENT);
    }
    const NodeOps& ops = node_ops(where.node);
    if (ops.of_line && where.line >= 0) {
        entry.set("line", where.line);
    }
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    bool reading = (flags & O_ACCMODE) != O_WRONLY;
    if (int rc = faults_.check(where.path, FaultOp::kOpen); rc < 0) {
        return entry.refuse(-rc);
    }
    if (int rc = ops.open(where, reading, writing); rc < 0) {
        return entry.refuse(-rc);
    }
    if (writing && readonly_) {
        return entry.refuse(EACCES);
    }
    auto file = std::make_unique<OpenFile>();
    file->where = where;
    file->path = where.path;
    file->flags = flags;
    if (ops.of_line) {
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
    if (!locate(path, gpio_, scenario_->served_i2c_bus(), where)) {
        return -ENOENT;
    }
    // Attributes ignore O_TRUNC; the store that follows replaces the value.
    return readonly_ ? -EACCES : 0;
}

void Board::release(uint64_t handle) {
    std::lock_guard lock(mutex_);
    files_.erase(handle);
    if (waits_.forget(handle)) {
        publish_next_wake();  // a hold for its unread change is gone with it
    }
}

OpenFile* Board::begin(uint64_t handle, int64_t& now) {
    now = board_time();
    apply_events(now);
    auto found = files_.find(handle);
    return found == files_.end() ? nullptr : found->second.get();
}

NodeScope Board::scope(int64_t now) {
    return NodeScope{gpio_, requests_, i2c_, faults_, log_, *clock_, scenario_->value_read_cost_ns,
                     now};
}

int64_t Board::next_armed_change() const {
    int64_t next = PollWaits::next_armed_change(gpio_);
    if (int64_t requested = requests_.next_armed_change(gpio_);
        requested >= 0 && (next < 0 || requested < next)) {
        next = requested;
    }
    // An event of the scenario may change a line too.
    if (next >= 0 && next_event_ < scenario_->events.size()) {
        next = std::min(next, scenario_->events[next_event_].at_ns);
    }
    return next;
}

void Board::publish_next_wake() {
    // A poller woken by a change and yet to read it, or a change not yet raised for inotify
    // watchers, holds board time where it stands, so that each is seen at its own board time.
    if (waits_.has_unread_wake(gpio_) || unraised_changes_ > 0) {
        clock_->set_next_wake(0);
        return;
    }
    int64_t next = next_armed_change();
    clock_->set_next_wake(next < 0 ? simclock::kNoWake : static_cast<uint64_t>(next));
}

void Board::change_raised() {
    std::lock_guard lock(mutex_);
    if (unraised_changes_ > 0 && --unraised_changes_ == 0) {
        publish_next_wake();
    }
}

void Board::set_change_notifier(std::function<void(const std::string& path)> notifier) {
    std::lock_guard lock(mutex_);
    change_notifier_ = std::move(notifier);
}

void Board::set_poll_waker(std::function<void(uint64_t handle)> waker) {
    std::lock_guard lock(mutex_);
    waits_.set_waker(std::move(waker));
}

int Board::poll(uint64_t handle, bool waiting, unsigned& events) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    OpenFile* file = begin(handle, now);
    if (file == nullptr) {
        return -EBADF;
    }
    events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    if (!node_ops(file->where.node).notifies) {
        return 0;
    }
    // A removed node, or a change the descriptor has not read yet.
    if (waits_.changed(handle, *file, gpio_, stale(*file, gpio_), waiting)) {
        events |= POLLPRI | POLLERR;
        return 0;
    }
    if (waiting) {
        // Before the answer, so that a program under the virtual clock that goes on waiting
        // knows how far board time may run.
        publish_next_wake();
        edges_armed_.notify_all();
    }
    return 0;
}

void Board::stop_timed_edges() {
    std::lock_guard lock(mutex_);
    serving_edges_ = false;
    edges_armed_.notify_all();
}

void Board::serve_timed_edges() {
    std::unique_lock lock(mutex_);
    while (serving_edges_) {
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
    NodeScope here = scope(now);
    int rc = node_ops(file->where.node).read(here, *file, buffer, size, offset, entry);
    if (waits_.read_anew(handle, *file, gpio_)) {
        // Its poller has the change that woke it and waits on for the next (EPOLLET, say).
        publish_next_wake();
        edges_armed_.notify_all();
    }
    return rc;
}

int Board::write(uint64_t handle, const char* buffer, size_t size, int64_t /*offset*/) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    OpenFile* file = begin(handle, now);
    if (file == nullptr) {
        return -EBADF;
    }
    LogEntry entry(log_, [&] {
        return LogFields{{"t_ns", now}, {"op", "write"}, {"path", file->path}};
    });
    const NodeOps& ops = node_ops(file->where.node);
    NodeScope here = scope(now);
    int rc = ops.write(here, *file, std::string_view(buffer, size), entry);
    // An edge armed, or a line a model drives changed hands: the next armed change may move,
    // and a program that waits under the virtual clock knows it before this write returns.
    // With no armed edge there is nothing to time, and the run's many writes wake no one.
    if (rc > 0 && ops.notifies) {
        publish_next_wake();
        if (PollWaits::any_armed(gpio_)) {
            edges_armed_.notify_all();
        }
    }
    return rc;
}

int Board::ioctl(uint64_t handle, unsigned int request, uint64_t argument, pid_t caller) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    OpenFile* file = begin(handle, now);
    if (file == nullptr) {
        return -EBADF;
    }
    const NodeOps& ops = node_ops(file->where.node);
    if (ops.ioctl == nullptr) {
        return -ENOTTY;
    }
    LogEntry entry(log_, {{"t_ns", now}, {"op", "ioctl"}, {"path", file->path}});
    NodeScope here = scope(now);
    return ops.ioctl(here, *file, request, argument, caller, entry);
}

// Control: one command of the control language, executed at a board time.
std::string Board::control(std::string_view text) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    edges_armed_.notify_all();  // a model's input may bring its next change forward
    ControlCommand command;
    std::string error;
    if (parse_control(text, command, error) && command.verb == ControlCommand::Verb::kTime) {
        return "ok " + std::to_string(now);
    }
    LogFields entry{{"t_ns", now}, {"op", "event"}, {"action", text}};
    if (error.empty()) {
        error = execute(command, now, entry);
    } else {
        entry.set("error", error);
    }
    log_.write(entry);
    return error.empty() ? std::string("ok") : "error: " + error;
}

void Board::apply_events(int64_t now) {
    while (next_event_ < scenario_->events.size() && scenario_->events[next_event_].at_ns <= now) {
        const EventDesc& event = scenario_->events[next_event_++];
        // Sweep up to just before the event, so that a change it makes at its own time
        // falls into the next sweep.
        gpio_.take_model_changes(event.at_ns - 1);
        LogFields entry{{"t_ns", event.at_ns}, {"op", "event"}, {"action", event.command.text}};
        execute(event.command, event.at_ns, entry);
        log_.write(entry);
    }
    gpio_.take_model_changes(now);
    requests_.settle_debounced(gpio_, log_, now);
}

std::string Board::execute(const ControlCommand& command, int64_t at, LogFields& entry) {
    ControlScope target{gpio_, requests_, log_, i2c_, readonly_};
    return execute_control(command, at, target, entry);
}

// The character device: its operations come to the line requests as a file's to its node.

std::vector<ChipDesc> Board::chip_list() {
    std::lock_guard lock(mutex_);
    return gpio_.chips();
}

int64_t Board::time_now() {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    return now;
}

int64_t Board::stamp(int64_t t_ns, bool realtime) const {
    const int64_t base = realtime ? clock_->realtime_base_ns() : clock_->monotonic_base_ns();
    // Board time stops at the end of its count, and so do the stamps.
    return t_ns > INT64_MAX - base ? INT64_MAX : base + t_ns;
}

int Board::log_chardev(LogFields fields, int error) {
    std::lock_guard lock(mutex_);
    LogEntry entry(log_, std::move(fields));
    return error != 0 ? entry.refuse(error) : entry.taken(0);
}

void Board::set_line_change_observer(LineRequests::LineChangeObserver observer) {
    std::lock_guard lock(mutex_);
    requests_.set_line_change_observer(std::move(observer));
}

int Board::line_info(int chip, int offset, LineInfo& info) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    return LineRequests::line_info(gpio_, chip, offset, info);
}

int Board::request_lines(const std::string& path, int chip, const std::vector<int>& offsets,
                         const std::vector<LineConfig>& configs, const std::string& consumer,
                         std::function<void(const LineEdge&)> on_edge, std::function<bool()> open,
                         uint64_t& id) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    NodeScope here = scope(now);
    if (int rc = requests_.request(here, path, chip, offsets, configs, consumer, std::move(on_edge),
                                   std::move(open), id);
        rc < 0) {
        return rc;
    }
    // Edges the request detects are timed as those a poller waits for; published before the
    // program has its descriptor, so that its first wait under the virtual clock knows them.
    publish_next_wake();
    edges_armed_.notify_all();
    return 0;
}

int Board::configure_lines(uint64_t id, const std::vector<LineConfig>& configs) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    NodeScope here = scope(now);
    if (int rc = requests_.configure(here, id, configs); rc < 0) {
        return rc;
    }
    publish_next_wake();
    edges_armed_.notify_all();
    return 0;
}

int Board::get_line_values(uint64_t id, uint64_t mask, uint64_t& bits) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    NodeScope here = scope(now);
    return requests_.get_values(here, id, mask, bits);
}

int Board::set_line_values(uint64_t id, uint64_t mask, uint64_t bits) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    NodeScope here = scope(now);
    int rc = requests_.set_values(here, id, mask, bits);
    // A line a model watches changed: the next armed change may move.
    if (rc == 0 && PollWaits::any_armed(gpio_)) {
        edges_armed_.notify_all();
    }
    return rc;
}

void Board::release_lines(uint64_t id) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    requests_.release(gpio_, log_, id, now);
}

}  // namespace simboard
