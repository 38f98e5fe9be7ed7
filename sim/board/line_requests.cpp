// SPDX-License-Identifier: MIT
#include "line_requests.h"

#include <algorithm>
#include <cerrno>

#include "sysfs_attributes.h"

namespace simboard {

// Keeps the table of line requests and turns calls on them into changes of the lines in GpioLines,
// log entries and callbacks. A request claims its lines, is used through configure, get_values and
// set_values, and gives them back on release; requests whose holder has closed are swept before a
// new claim or an export. Levels and directions go through the sysfs attribute handlers, so both
// interfaces act on the same Line. A level change on a watched input is reported at once or starts
// a debounce wait, which ends when settle_debounced or a later change finds its time has passed.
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
    // Both tables are indexed by the enum's value, so their entries must follow the order of Bias
    // and Drive.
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

// Copies the line's state into a snapshot, so what a listener receives does not change with the
// line later.
LineInfo LineRequests::info_of(const Line* line) {
    LineInfo info;
    if (line == nullptr) {
        return info;  // a line nobody touched: an unnamed free input
    }
    info.name = line->name;
    info.used = line->used();
    // The first holder that applies gives the name: a sysfs export, then a request, then a line
    // marked busy. A request without a name shows as "?".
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

int LineRequests::line_info(const GpioLines& gpio, int chip, int offset, LineInfo& info) {
    const auto& chips = gpio.chips();
    if (chip < 0 || static_cast<size_t>(chip) >= chips.size() || offset < 0 ||
        offset >= chips[static_cast<size_t>(chip)].ngpio) {
        return -EINVAL;
    }
    info = info_of(gpio.find(chips[static_cast<size_t>(chip)].base + offset));
    return 0;
}

// Replaces every setting of the line, so one left out of config goes back to its default; only the
// direction and its level are kept when it is kAsIs.
void LineRequests::apply_config(GpioLines& gpio, int number, const LineConfig& config,
                                int64_t now) {
    Line& line = gpio.line(number);
    line.active_low = config.active_low;
    line.bias = config.bias;
    // Other biases leave the earlier pull level in place.
    if (config.bias == Bias::kPullUp || config.bias == Bias::kPullDown) {
        line.pull = config.bias == Bias::kPullUp ? 1 : 0;
    }
    line.drive = config.drive;
    line.detect_rising = config.rising;
    line.detect_falling = config.falling;
    line.realtime_clock = config.realtime_clock;
    line.debounce_us = config.debounce_us;
    // A wait started under the old settings is dropped. In these fields -1 means no wait running
    // and no settled level known.
    line.debounce_since = -1;
    line.debounce_level = -1;
    line.debounced_level = -1;
    LineContext context{line, number, gpio.model(number), gpio, now};
    const LineAttribute* direction = line_attribute("direction");
    if (config.direction == LineConfig::Direction::kInput) {
        direction->store(context, "in");
    } else if (config.direction == LineConfig::Direction::kOutput) {
        // The physical level, as the kernel drives it: the logical one through active-low.
        direction->store(context, (config.value != 0) != config.active_low ? "high" : "low");
    }
    // An input with nothing wired to it shows its pull.
    if (!line.output && gpio.model(number) == nullptr) {
        gpio.level_seen(number, now, line.pull);
    }
}

// Claims all the lines or none: the first loop only checks, and the second changes the lines once
// nothing can be refused any more. id is set only on success.
int LineRequests::request(NodeScope& scope, const std::string& path, int chip,
                          const std::vector<int>& offsets, const std::vector<LineConfig>& configs,
                          const std::string& consumer, std::function<void(const LineEdge&)> on_edge,
                          std::function<bool()> open, uint64_t& id) {
    const int64_t now = scope.now;
    // Lines of closed requests must be freed first, or they would still count as used and give
    // EBUSY.
    release_closed(scope.gpio, scope.log, now);
    const auto& chips = scope.gpio.chips();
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
            return LogEntry(scope.log, entry_for(i)).refuse(EINVAL);
        }
        const Line* line = scope.gpio.find(desc.base + offsets[i]);
        bool twice = false;
        for (size_t j = 0; j < i; ++j) {
            // A line named twice is not yet marked as used in this loop, so it is looked for among
            // the earlier offsets: {3, 3} is refused at the second 3.
            twice = twice || offsets[j] == offsets[i];
        }
        if ((line != nullptr && line->used()) || twice) {
            return LogEntry(scope.log, entry_for(i)).refuse(EBUSY);
        }
    }
    // A request of 0 in a Line means that nobody holds it, so an id must never be 0.
    id = next_request_++;
    Request& request = requests_[id];
    request.path = path;
    request.chip = chip;
    request.on_edge = std::move(on_edge);
    request.open = std::move(open);
    for (size_t i = 0; i < offsets.size(); ++i) {
        int number = desc.base + offsets[i];
        request.numbers.push_back(number);
        Line& line = scope.gpio.line(number);
        line.request = id;
        line.request_consumer = consumer;
        apply_config(scope.gpio, number, configs[i], now);
        LogEntry(scope.log, entry_for(i)).taken(0);
        // Announced after the configuration, because the listener gets a snapshot taken at this
        // moment.
        line_changed(scope.gpio, number, LineChange::kRequested, now);
    }
    return 0;
}

// The pointer leads into requests_ and holds until that request is released.
const LineRequests::Request* LineRequests::find(uint64_t id) const {
    auto found = requests_.find(id);
    return found == requests_.end() ? nullptr : &found->second;
}

// configs pairs with the request's lines by position, so the counts must match before anything is
// changed.
int LineRequests::configure(NodeScope& scope, uint64_t id, const std::vector<LineConfig>& configs) {
    const Request* held = find(id);
    if (held == nullptr || configs.size() != held->numbers.size()) {
        return -EINVAL;
    }
    const Request& request = *held;
    for (size_t i = 0; i < configs.size(); ++i) {
        // A line given neither direction is left as it is, unannounced.
        if (configs[i].direction == LineConfig::Direction::kAsIs) {
            continue;
        }
        int number = request.numbers[i];
        apply_config(scope.gpio, number, configs[i], scope.now);
        LogEntry(scope.log, {{"t_ns", scope.now},
                             {"op", "configure"},
                             {"path", request.path},
                             {"line", number},
                             {"config", config_text(configs[i])}})
            .taken(0);
        line_changed(scope.gpio, number, LineChange::kConfigured, scope.now);
    }
    return 0;
}

// Bit i stands for the request's line i, not for an offset: with offsets {4, 9}, a mask of 2 reads
// offset 9 only. A failure ends the call, with bits holding the levels read up to then.
int LineRequests::get_values(NodeScope& scope, uint64_t id, uint64_t mask, uint64_t& bits) {
    const Request* held = find(id);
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
        LogEntry entry(scope.log, [&] {
            return LogFields{
                {"t_ns", scope.now}, {"op", "read"}, {"path", request.path}, {"line", number}};
        });
        // An injected fault is answered before the line is read, so the read costs no time on the
        // clock.
        if (int rc = scope.faults.check(request.path, FaultOp::kRead); rc < 0) {
            return entry.refuse(-rc);
        }
        LineContext context{scope.gpio.line(number), number, scope.gpio.model(number), scope.gpio,
                            scope.now};
        std::string text;
        // The level is taken from the context after the call; the text itself is not used.
        if (int rc = line_attribute("value")->show(context, text); rc < 0) {
            return entry.refuse(-rc);
        }
        entry.set("level", context.level);
        // Charged for each line that is read, so a mask with three lines advances the clock three
        // times.
        scope.clock.advance(static_cast<uint64_t>(scope.value_read_cost_ns));
        if (context.level != 0) {
            bits |= uint64_t{1} << i;
        }
        entry.taken(0);
    }
    return 0;
}

// Looks at every masked line before driving any: a single input among them refuses the whole call
// with EPERM and leaves all levels as they were.
int LineRequests::set_values(NodeScope& scope, uint64_t id, uint64_t mask, uint64_t bits) {
    const Request* held = find(id);
    if (held == nullptr) {
        return -EINVAL;
    }
    const Request& request = *held;
    for (size_t i = 0; i < request.numbers.size() && i < 64; ++i) {
        if ((mask & (uint64_t{1} << i)) != 0 && !scope.gpio.line(request.numbers[i]).output) {
            return LogEntry(scope.log, {{"t_ns", scope.now},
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
        LogEntry entry(scope.log, [&] {
            return LogFields{{"t_ns", scope.now},
                             {"op", "write"},
                             {"path", request.path},
                             {"line", number},
                             {"level", level}};
        });
        // Unlike the check above, a failure here stops part way: lines already written in this
        // call keep their new levels.
        if (int rc = scope.faults.check(request.path, FaultOp::kWrite); rc < 0) {
            return entry.refuse(-rc);
        }
        LineContext context{scope.gpio.line(number), number, scope.gpio.model(number), scope.gpio,
                            scope.now};
        if (int rc = line_attribute("value")->store(context, level != 0 ? "1" : "0"); rc < 0) {
            return entry.refuse(-rc);
        }
        entry.taken(0);
    }
    return 0;
}

// An unknown id is ignored, so a second release of the same request does nothing.
void LineRequests::release(GpioLines& gpio, EventLog& log, uint64_t id, int64_t now) {
    if (auto found = requests_.find(id); found != requests_.end()) {
        release_request(gpio, log, found, now);
    }
}

int LineRequests::export_line(GpioLines& gpio, EventLog& log, std::string_view text, bool do_export,
                              int& number, int64_t now) {
    // Done first, so that a line whose holder has closed can be exported at once.
    release_closed(gpio, log, now);
    int rc = store_export(gpio, text, do_export, number);
    // gpiolib announces the release of an unexport (its free does), but an export, which
    // requests the line in the kernel, is not announced: only the character device's own
    // requests are.
    if (rc == 0 && !do_export) {
        line_changed(gpio, number, LineChange::kReleased, now);
    }
    return rc;
}

void LineRequests::release_closed(GpioLines& gpio, EventLog& log, int64_t now) {
    for (auto it = requests_.begin(); it != requests_.end();) {
        // Taken before the release, which erases the entry it points to. Erasing from a map leaves
        // the other iterators valid.
        auto next = std::next(it);
        // A request without an open callback is never swept; it lasts until release is called for
        // it.
        if (it->second.open && !it->second.open()) {
            release_request(gpio, log, it, now);
        }
        it = next;
    }
}

// Frees the lines one by one, then erases the request, so the caller's iterator is dead
// afterwards.
void LineRequests::release_request(GpioLines& gpio, EventLog& log,
                                   std::map<uint64_t, Request>::iterator request, int64_t now) {
    for (int number : request->second.numbers) {
        Line& line = gpio.line(number);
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
        // A debounce wait still running is dropped, and its edge is never reported.
        line.debounce_since = -1;
        line.debounced_level = -1;
        if (!line.output && gpio.model(number) == nullptr) {
            gpio.level_seen(number, now, line.pull);
        }
        LogEntry(
            log,
            {{"t_ns", now}, {"op", "release"}, {"path", request->second.path}, {"line", number}})
            .taken(0);
        // Comes after the fields are cleared, so that the snapshot shows the line without this
        // request.
        line_changed(gpio, number, LineChange::kReleased, now);
    }
    // Last, because the loop still needs the numbers and the path.
    requests_.erase(request);
}

void LineRequests::line_changed(const GpioLines& gpio, int number, LineChange change,
                                int64_t t_ns) {
    if (!line_changes_) {
        return;
    }
    const auto& chips = gpio.chips();
    for (size_t i = 0; i < chips.size(); ++i) {
        if (number >= chips[i].base && number < chips[i].base + chips[i].ngpio) {
            line_changes_(static_cast<int>(i), number - chips[i].base, change, t_ns,
                          info_of(gpio.find(number)));
        }
    }
}

// Takes physical levels. Lines without a request, outputs and lines with no edge selected are
// passed over.
void LineRequests::level_changed(GpioLines& gpio, EventLog& log, int number, int64_t t_ns,
                                 int before, int after) {
    Line& line = gpio.line(number);
    if (line.request == 0 || line.output || !(line.detect_rising || line.detect_falling)) {
        return;
    }
    if (line.debounce_us == 0) {
        report_edge(gpio, log, number, line, t_ns, before, after);
        return;
    }
    // A wait whose time has already passed must be settled before this change restarts it, or its
    // edge would be lost.
    settle_debounce(gpio, log, number, line, t_ns);
    // On the first change since the line was configured, the level before it counts as the settled
    // one.
    if (line.debounce_since < 0 && line.debounced_level < 0) {
        line.debounced_level = before;
    }
    // Each change restarts the wait: with a period of 100 us, changes at 0 and 40 us settle at 140
    // us, on the later level.
    line.debounce_since = t_ns;
    line.debounce_level = after;
}

void LineRequests::settle_debounce(GpioLines& gpio, EventLog& log, int number, Line& line,
                                   int64_t now) {
    // The period is in microseconds and times are in nanoseconds; the product is made in 64 bits
    // so that long periods do not overflow. With no wait running the sum means nothing, and the
    // next test discards it.
    const int64_t settled = line.debounce_since + int64_t{line.debounce_us} * 1000;
    if (line.debounce_since < 0 || now < settled) {
        return;
    }
    line.debounce_since = -1;
    // A line that went 0, 1, 0 within the period is back at its settled level and gives no edge.
    if (line.debounce_level != line.debounced_level) {
        // The edge carries the time the wait ended, however late this is called.
        report_edge(gpio, log, number, line, settled, line.debounced_level, line.debounce_level);
    }
    line.debounced_level = line.debounce_level;
}

// Edges come out in the order of requests and their lines, not of time. An on_edge callback must
// not release a request here, as that would erase entries while the loop walks them.
void LineRequests::settle_debounced(GpioLines& gpio, EventLog& log, int64_t now) {
    for (auto& [id, request] : requests_) {
        for (int number : request.numbers) {
            Line& line = gpio.line(number);
            if (line.debounce_since >= 0) {
                settle_debounce(gpio, log, number, line, now);
            }
        }
    }
}

// Expects two different levels; equal ones would count as a falling edge.
void LineRequests::report_edge(GpioLines& gpio, EventLog& log, int number, const Line& line,
                               int64_t t_ns, int before, int after) {
    auto found = requests_.find(line.request);
    if (found == requests_.end() || !found->second.on_edge) {
        return;
    }
    int inverted = line.active_low ? 1 : 0;
    // Edges are judged on logical levels: on an active-low line, a physical change from 1 to 0
    // becomes 0 to 1 and is rising.
    bool rising = (after ^ inverted) > (before ^ inverted);
    if (!(rising ? line.detect_rising : line.detect_falling)) {
        return;
    }
    const ChipDesc& chip = gpio.chips()[static_cast<size_t>(found->second.chip)];
    if (log.wanted()) {
        log.write({{"t_ns", t_ns},
                   {"op", "edge"},
                   {"path", found->second.path},
                   {"line", number},
                   {"edge", rising ? "rising" : "falling"}});
    }
    // The holder gets the offset on its chip, while the log above has the global number.
    found->second.on_edge(LineEdge{number - chip.base, rising, t_ns});
}

// Gives the earliest time at which a watched line may have something to report, or -1 when there
// is none.
int64_t LineRequests::next_armed_change(const GpioLines& gpio) const {
    int64_t next = -1;
    // The -1 stands for "nothing yet", so the first time is taken as it is and later ones only if
    // smaller: 500, then 300, leaves 300.
    auto take = [&next](int64_t t) { next = next < 0 ? t : std::min(next, t); };
    for (const auto& [id, request] : requests_) {
        for (int number : request.numbers) {
            const Line* line = gpio.find(number);
            if (line == nullptr || !(line->detect_rising || line->detect_falling)) {
                continue;
            }
            if (LineDevice* model = gpio.model(number); model != nullptr) {
                // The model is asked from the point up to which changes were already taken; a
                // negative answer means it has none coming.
                if (int64_t t = model->next_change(gpio.changes_taken_until()); t >= 0) {
                    take(t);
                }
            }
            // The end of a debounce wait counts too, since an edge can fall due then without any
            // new level change.
            if (line->debounce_since >= 0) {
                take(line->debounce_since + int64_t{line->debounce_us} * 1000);
            }
        }
    }
    return next;
}

}  // namespace simboard
