// SPDX-License-Identifier: MIT
// The board's side of the GPIO character device: line info, requests, values, edges and
// line-info changes, on the same lines that sysfs serves (gpiolib's rules between the two).
#include "line_requests.h"

#include <cerrno>

#include "board.h"
#include "sysfs_attributes.h"

namespace simboard {

std::string config_text(const LineConfig& config) {
    std::string text;
    switch (config.direction) {
        case LineConfig::Direction::kAsIs:
            text = "as-is";
            break;
        case LineConfig::Direction::kInput:
            text = "input";
            break;
        case LineConfig::Direction::kOutput:
            text = "output " + std::to_string(config.value);
            break;
    }
    if (config.active_low) {
        text += " active-low";
    }
    static constexpr const char* kBias[] = {"", " bias-disabled", " pull-up", " pull-down"};
    text += kBias[static_cast<int>(config.bias)];
    static constexpr const char* kDrive[] = {"", " open-drain", " open-source"};
    text += kDrive[static_cast<int>(config.drive)];
    if (config.rising || config.falling) {
        text += config.rising && config.falling ? " both-edges"
                : config.rising                 ? " rising-edge"
                                                : " falling-edge";
    }
    if (config.realtime_clock) {
        text += " realtime";
    }
    if (config.debounce_us != 0) {
        text += " debounce " + std::to_string(config.debounce_us) + " us";
    }
    return text;
}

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
    return (realtime ? clock_->realtime_base_ns() : clock_->monotonic_base_ns()) + t_ns;
}

int Board::log_chardev(LogFields fields, int error) {
    std::lock_guard lock(mutex_);
    LogEntry entry(log_, std::move(fields));
    return error != 0 ? entry.refuse(error) : entry.taken(0);
}

LineInfo Board::info_of(const Line* line) {
    LineInfo info;
    if (line == nullptr) {
        return info;  // a line nobody touched: an unnamed free input
    }
    info.name = line->name;
    info.used = line->used();
    if (line->exported) {
        info.consumer = "sysfs";
    } else if (line->request != 0) {
        info.consumer = line->request_consumer.empty() ? "?" : line->request_consumer;
    } else if (line->busy) {
        info.consumer = line->consumer;
    }
    info.output = line->output;
    info.active_low = line->active_low;
    info.bias = line->bias;
    info.drive = line->drive;
    info.rising = line->detect_rising;
    info.falling = line->detect_falling;
    info.realtime_clock = line->realtime_clock;
    info.debounce_us = line->debounce_us;
    return info;
}

int Board::line_info(int chip, int offset, LineInfo& info) {
    std::lock_guard lock(mutex_);
    apply_events(board_time());
    const auto& chips = gpio_.chips();
    if (chip < 0 || static_cast<size_t>(chip) >= chips.size() || offset < 0 ||
        offset >= chips[static_cast<size_t>(chip)].ngpio) {
        return -EINVAL;
    }
    info = info_of(gpio_.find(chips[static_cast<size_t>(chip)].base + offset));
    return 0;
}

void Board::apply_config(int number, const LineConfig& config, int64_t now) {
    Line& line = gpio_.line(number);
    line.active_low = config.active_low;
    line.bias = config.bias;
    line.drive = config.drive;
    line.detect_rising = config.rising;
    line.detect_falling = config.falling;
    line.realtime_clock = config.realtime_clock;
    line.debounce_us = config.debounce_us;
    line.debounce_since = -1;
    line.debounce_level = -1;
    line.debounced_level = -1;
    LineContext context{line, number, gpio_.model(number), waveforms_, now};
    const LineAttribute* direction = line_attribute("direction");
    if (config.direction == LineConfig::Direction::kInput) {
        direction->store(context, "in");
    } else if (config.direction == LineConfig::Direction::kOutput) {
        // The physical level, as the kernel drives it: the logical one through active-low.
        direction->store(context, (config.value != 0) != config.active_low ? "high" : "low");
    }
    // An input with nothing wired to it shows its pull.
    if (!line.output && gpio_.model(number) == nullptr) {
        waveforms_.record(number, now, line.bias == Bias::kPullUp ? 1 : 0);
    }
}

int Board::request_lines(const std::string& path, int chip, const std::vector<int>& offsets,
                         const std::vector<LineConfig>& configs, const std::string& consumer,
                         std::function<void(const LineEdge&)> on_edge, std::function<bool()> open,
                         uint64_t& id) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    release_closed_requests(now);
    const auto& chips = gpio_.chips();
    if (chip < 0 || static_cast<size_t>(chip) >= chips.size() || offsets.size() != configs.size()) {
        return -EINVAL;
    }
    const ChipDesc& desc = chips[static_cast<size_t>(chip)];
    auto entry_for = [&](size_t i) {
        return LogFields{{"t_ns", now},          {"op", "request"},
                         {"path", path},         {"line", desc.base + offsets[i]},
                         {"consumer", consumer}, {"config", config_text(configs[i])}};
    };
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] < 0 || offsets[i] >= desc.ngpio) {
            return LogEntry(log_, entry_for(i)).refuse(EINVAL);
        }
        const Line* line = gpio_.find(desc.base + offsets[i]);
        bool twice = false;
        for (size_t j = 0; j < i; ++j) {
            twice = twice || offsets[j] == offsets[i];
        }
        if ((line != nullptr && line->used()) || twice) {
            return LogEntry(log_, entry_for(i)).refuse(EBUSY);
        }
    }
    id = next_request_++;
    Request& request = requests_[id];
    request.path = path;
    request.chip = chip;
    request.on_edge = std::move(on_edge);
    request.open = std::move(open);
    for (size_t i = 0; i < offsets.size(); ++i) {
        int number = desc.base + offsets[i];
        request.numbers.push_back(number);
        Line& line = gpio_.line(number);
        line.request = id;
        line.request_consumer = consumer;
        apply_config(number, configs[i], now);
        LogEntry(log_, entry_for(i)).taken(0);
        line_changed(number, LineChange::kRequested, now);
    }
    // Edges the request detects are timed as those a poller waits for; published before the
    // program has its descriptor, so that its first wait under the virtual clock knows them.
    publish_next_wake();
    edges_armed_.notify_all();
    return 0;
}

Board::Request* Board::begin_request(uint64_t id, int64_t& now) {
    now = board_time();
    apply_events(now);
    auto found = requests_.find(id);
    return found == requests_.end() ? nullptr : &found->second;
}

int Board::configure_lines(uint64_t id, const std::vector<LineConfig>& configs) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    const Request* held = begin_request(id, now);
    if (held == nullptr || configs.size() != held->numbers.size()) {
        return -EINVAL;
    }
    const Request& request = *held;
    for (size_t i = 0; i < configs.size(); ++i) {
        int number = request.numbers[i];
        apply_config(number, configs[i], now);
        LogEntry(log_, {{"t_ns", now},
                        {"op", "configure"},
                        {"path", request.path},
                        {"line", number},
                        {"config", config_text(configs[i])}})
            .taken(0);
        line_changed(number, LineChange::kConfigured, now);
    }
    publish_next_wake();
    edges_armed_.notify_all();
    return 0;
}

int Board::get_line_values(uint64_t id, uint64_t mask, uint64_t& bits) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    const Request* held = begin_request(id, now);
    if (held == nullptr) {
        return -EINVAL;
    }
    const Request& request = *held;
    bits = 0;
    for (size_t i = 0; i < request.numbers.size() && i < 64; ++i) {
        if ((mask & (uint64_t{1} << i)) == 0) {
            continue;
        }
        int number = request.numbers[i];
        LogEntry entry(log_, [&] {
            return LogFields{
                {"t_ns", now}, {"op", "read"}, {"path", request.path}, {"line", number}};
        });
        if (int rc = faults_.check(request.path, FaultOp::kRead); rc < 0) {
            return entry.refuse(-rc);
        }
        LineContext context{gpio_.line(number), number, gpio_.model(number), waveforms_, now};
        std::string text;
        if (int rc = line_attribute("value")->show(context, text); rc < 0) {
            return entry.refuse(-rc);
        }
        entry.set("level", context.level);
        clock_->advance(static_cast<uint64_t>(scenario_->value_read_cost_ns));
        if (context.level != 0) {
            bits |= uint64_t{1} << i;
        }
        entry.taken(0);
    }
    return 0;
}

int Board::set_line_values(uint64_t id, uint64_t mask, uint64_t bits) {
    std::lock_guard lock(mutex_);
    int64_t now = 0;
    const Request* held = begin_request(id, now);
    if (held == nullptr) {
        return -EINVAL;
    }
    const Request& request = *held;
    for (size_t i = 0; i < request.numbers.size() && i < 64; ++i) {
        if ((mask & (uint64_t{1} << i)) != 0 && !gpio_.line(request.numbers[i]).output) {
            return LogEntry(log_, {{"t_ns", now},
                                   {"op", "write"},
                                   {"path", request.path},
                                   {"line", request.numbers[i]},
                                   {"level", (bits >> i) & 1U}})
                .refuse(EPERM);
        }
    }
    for (size_t i = 0; i < request.numbers.size() && i < 64; ++i) {
        if ((mask & (uint64_t{1} << i)) == 0) {
            continue;
        }
        int number = request.numbers[i];
        int level = (bits >> i) & 1U;
        LogEntry entry(log_, [&] {
            return LogFields{{"t_ns", now},
                             {"op", "write"},
                             {"path", request.path},
                             {"line", number},
                             {"level", level}};
        });
        if (int rc = faults_.check(request.path, FaultOp::kWrite); rc < 0) {
            return entry.refuse(-rc);
        }
        LineContext context{gpio_.line(number), number, gpio_.model(number), waveforms_, now};
        if (int rc = line_attribute("value")->store(context, level != 0 ? "1" : "0"); rc < 0) {
            return entry.refuse(-rc);
        }
        entry.taken(0);
    }
    if (has_poll_waiter()) {
        edges_armed_.notify_all();
    }
    return 0;
}

void Board::release_lines(uint64_t id) {
    std::lock_guard lock(mutex_);
    int64_t now = board_time();
    apply_events(now);
    if (auto found = requests_.find(id); found != requests_.end()) {
        release_request(found, now);
    }
}

void Board::release_closed_requests(int64_t now) {
    for (auto it = requests_.begin(); it != requests_.end();) {
        auto next = std::next(it);
        if (it->second.open && !it->second.open()) {
            release_request(it, now);
        }
        it = next;
    }
}

void Board::release_request(std::map<uint64_t, Request>::iterator request, int64_t now) {
    for (int number : request->second.numbers) {
        Line& line = gpio_.line(number);
        // gpiolib's free clears the flags it set; the direction and a driven level stay.
        line.request = 0;
        line.request_consumer.clear();
        line.active_low = false;
        line.bias = Bias::kAsIs;
        line.drive = Drive::kPushPull;
        line.detect_rising = false;
        line.detect_falling = false;
        line.realtime_clock = false;
        line.debounce_us = 0;
        line.debounce_since = -1;
        line.debounced_level = -1;
        if (!line.output && gpio_.model(number) == nullptr) {
            waveforms_.record(number, now, 0);
        }
        LogEntry(
            log_,
            {{"t_ns", now}, {"op", "release"}, {"path", request->second.path}, {"line", number}})
            .taken(0);
        line_changed(number, LineChange::kReleased, now);
    }
    requests_.erase(request);
}

void Board::set_line_change_observer(LineChangeObserver observer) {
    std::lock_guard lock(mutex_);
    line_changes_ = std::move(observer);
}

void Board::line_changed(int number, LineChange change, int64_t t_ns) {
    if (!line_changes_) {
        return;
    }
    const auto& chips = gpio_.chips();
    for (size_t i = 0; i < chips.size(); ++i) {
        if (number >= chips[i].base && number < chips[i].base + chips[i].ngpio) {
            line_changes_(static_cast<int>(i), number - chips[i].base, change, t_ns,
                          info_of(gpio_.find(number)));
        }
    }
}

void Board::request_edge(int number, Line& line, int64_t t_ns, int before, int after) {
    if (line.output || !(line.detect_rising || line.detect_falling)) {
        return;
    }
    if (line.debounce_us == 0) {
        report_edge(number, line, t_ns, before, after);
        return;
    }
    settle_debounce(number, line, t_ns);
    if (line.debounce_since < 0 && line.debounced_level < 0) {
        line.debounced_level = before;
    }
    line.debounce_since = t_ns;
    line.debounce_level = after;
}

void Board::settle_debounce(int number, Line& line, int64_t now) {
    const int64_t settled = line.debounce_since + int64_t{line.debounce_us} * 1000;
    if (line.debounce_since < 0 || now < settled) {
        return;
    }
    line.debounce_since = -1;
    if (line.debounce_level != line.debounced_level) {
        report_edge(number, line, settled, line.debounced_level, line.debounce_level);
    }
    line.debounced_level = line.debounce_level;
}

void Board::settle_debounced(int64_t now) {
    for (auto& [id, request] : requests_) {
        for (int number : request.numbers) {
            Line& line = gpio_.line(number);
            if (line.debounce_since >= 0) {
                settle_debounce(number, line, now);
            }
        }
    }
}

void Board::report_edge(int number, const Line& line, int64_t t_ns, int before, int after) {
    auto found = requests_.find(line.request);
    if (found == requests_.end() || !found->second.on_edge) {
        return;
    }
    int inverted = line.active_low ? 1 : 0;
    bool rising = (after ^ inverted) > (before ^ inverted);
    if (!(rising ? line.detect_rising : line.detect_falling)) {
        return;
    }
    const ChipDesc& chip = gpio_.chips()[static_cast<size_t>(found->second.chip)];
    if (log_.wanted()) {
        log_.write({{"t_ns", t_ns},
                    {"op", "edge"},
                    {"path", found->second.path},
                    {"line", number},
                    {"edge", rising ? "rising" : "falling"}});
    }
    found->second.on_edge(LineEdge{number - chip.base, rising, t_ns});
}

}  // namespace simboard
