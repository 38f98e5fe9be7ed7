// SPDX-License-Identifier: MIT
#include "gpio_lines.h"

#include <algorithm>

namespace simboard {

bool Line::edge_fires(int before, int after, bool& rising) const {
    if (output || !exported || edge == "none") {
        return false;
    }
    int inverted = active_low ? 1 : 0;
    rising = (after ^ inverted) > (before ^ inverted);
    return edge == "both" || (edge == "rising") == rising;
}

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
            models_by_line_[number] = models_[i].get();
            kinds_by_line_[number] = i < scenario.line_device_kinds.size()
                                         ? scenario.line_device_kinds[i]
                                         : std::string();
            line(number);
        }
    }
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
    lines.swap(unexported_);
    return lines;
}

}  // namespace simboard
