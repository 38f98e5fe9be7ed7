// SPDX-License-Identifier: MIT
#include "gpio_lines.h"

#include <algorithm>

namespace simboard {
namespace {

// The longest stretch of board time whose model changes are taken at once.
constexpr int64_t kTakeSliceNs = 10'000'000;

}  // namespace

// Expects `before` and `after` to be different levels of 0 or 1; equal ones would come out as
// falling. `rising` is written only once the first test is passed, so after an early false it
// still holds what the caller put there.
bool Line::edge_fires(int before, int after, bool& rising) const {
    if (output || !exported || edge == "none") {
        return false;
    }
    int inverted = active_low ? 1 : 0;
    // With active_low a physical 1 to 0 gives 0^1 = 1 against 1^1 = 0, so it counts as rising.
    rising = (after ^ inverted) > (before ^ inverted);
    // For "falling" both sides are false when the level falls, so they match; "both" takes either
    // direction.
    return edge == "both" || (edge == "rising") == rising;
}

// Chips and models are held by reference, so the scenario must outlive this object. Directions and
// wiring are filled in first, because the starting levels in the last loop depend on both.
GpioLines::GpioLines(Scenario& scenario) : chips_(scenario.chips), models_(scenario.line_devices) {
    for (const ChipDesc& chip : chips_) {
        for (int number : chip.no_edge) {
            line(number).has_edge = false;
        }
    }
    for (const LineDesc& desc : scenario.lines) {
        Line& l = line(desc.number);
        l.busy = desc.busy;
        l.consumer = desc.consumer;
        l.active_low = desc.active_low;
        l.name = desc.name;
        l.exported = desc.exported;
        l.output = desc.direction == "out";
    }
    for (size_t i = 0; i < models_.size(); ++i) {
        for (int number : models_[i]->lines()) {
            // A borrowed pointer: the scenario's unique_ptr keeps the model. If two models name
            // the same line, the later one wins.
            models_by_line_[number] = models_[i].get();
            kinds_by_line_[number] = i < scenario.line_device_kinds.size()
                                         ? scenario.line_device_kinds[i]
                                         : std::string();
            // Makes the entry for a line that only a model names, so that the loop below gives it
            // a starting level.
            line(number);
        }
    }
    // Levels are set directly rather than through level_seen, as no listener can be set yet. A
    // line neither driven nor wired stays at -1.
    for (auto& [number, l] : lines_) {
        if (l.output) {
            l.level = l.out_level;
        } else if (LineDevice* wired = model(number); wired != nullptr) {
            l.level = wired->peek(number, 0);
        }
    }
}

std::map<int, int> GpioLines::starting_levels() const {
    std::map<int, int> levels;
    for (const auto& [number, l] : lines_) {
        if (l.level >= 0) {
            levels[number] = l.level;
        }
    }
    return levels;
}

// The listener is called even when the level stays the same, so it has to compare `before` and
// `level` itself if it wants changes only.
void GpioLines::level_seen(int number, int64_t t_ns, int level) {
    Line& l = line(number);
    int before = l.level;
    l.level = level;
    if (listener_) {
        listener_(number, t_ns, before, level);
    }
}

void GpioLines::take(std::vector<Transition>& changes) {
    // Each model appends its own run of changes, so they are merged by time here. The stable sort
    // keeps changes of the same instant in the order they were appended.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Transition& a, const Transition& b) { return a.t_ns < b.t_ns; });
    for (const Transition& change : changes) {
        // A line the program drives shows what it drives, whatever the model does.
        const Line* l = find(change.line);
        if (l == nullptr || !l->output) {
            level_seen(change.line, change.t_ns, change.level);
        }
    }
}

void GpioLines::take_model_changes(int64_t now) {
    // Each piece moves the taken time on by at least a slice or up to `now`, so the loop ends,
    // with 10 ms or less left for the last call.
    while (now - changes_taken_until_ > kTakeSliceNs) {
        take_piece(now);
    }
    take_up_to(now);
}

void GpioLines::take_piece(int64_t now) {
    int64_t next = -1;
    for (const auto& wired : models_) {
        // A negative time means that the model has no change ahead; the earliest of the others is
        // kept.
        if (int64_t t = wired->next_change(changes_taken_until_);
            t >= 0 && (next < 0 || t < next)) {
            next = t;
        }
    }
    const int64_t slice_end =
        now - changes_taken_until_ > kTakeSliceNs ? changes_taken_until_ + kTakeSliceNs : now;
    // From 0 toward 50 ms: a next change at 3 ms takes the slice to 10 ms, one at 30 ms goes
    // straight to 30 ms, and none at all goes to 50 ms.
    take_up_to(next < 0 ? now : std::min(now, std::max(slice_end, next)));
}

void GpioLines::take_up_to(int64_t now) {
    if (now < changes_taken_until_) {
        return;
    }
    std::vector<Transition> changes;
    for (const auto& wired : models_) {
        wired->transitions(changes_taken_until_, now, changes);
    }
    take(changes);
    // Moved on only after the changes are delivered: a level listener still sees the old time, the
    // taken listener the new one.
    changes_taken_until_ = now;
    if (taken_listener_) {
        taken_listener_(now);
    }
}

// Leaves changes_taken_until_ where it is and does not call the taken listener.
void GpioLines::take_changes_of(LineDevice& wired, int64_t from_ns, int64_t to_ns) {
    std::vector<Transition> changes;
    wired.transitions(from_ns, to_ns, changes);
    take(changes);
}

Line& GpioLines::line(int number) {
    return lines_[number];
}

const Line* GpioLines::find(int number) const {
    auto found = lines_.find(number);
    return found == lines_.end() ? nullptr : &found->second;
}

bool GpioLines::on_chip(int number) const {
    return std::any_of(chips_.begin(), chips_.end(), [&](const ChipDesc& c) {
        return number >= c.base && number < c.base + c.ngpio;
    });
}

const ChipDesc* GpioLines::chip_at(int base) const {
    for (const ChipDesc& chip : chips_) {
        if (chip.base == base) {
            return &chip;
        }
    }
    return nullptr;
}

LineDevice* GpioLines::model(int number) const {
    auto found = models_by_line_.find(number);
    return found == models_by_line_.end() ? nullptr : found->second;
}

std::string GpioLines::model_kind(int number) const {
    auto found = kinds_by_line_.find(number);
    return found == kinds_by_line_.end() ? std::string() : found->second;
}

std::vector<int> GpioLines::take_unexported() {
    std::vector<int> lines;
    // The swap empties the member, so each noted line is handed out once.
    lines.swap(unexported_);
    return lines;
}

}  // namespace simboard
