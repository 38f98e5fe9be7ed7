// SPDX-License-Identifier: MIT
#include "waveforms.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <tuple>

namespace simboard {

void WaveformRecorder::start(const std::map<int, int>& levels) {
    for (const auto& [number, level] : levels) {
        starting_levels_[number] = level;
        record(number, 0, level);
    }
}

void WaveformRecorder::record(int number, int64_t t_ns, int level) {
    auto& history = levels_[number];
    if (!keep_history_) {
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

void WaveformRecorder::levels_from(int64_t from_ns,
                                   std::map<int, std::vector<std::pair<int64_t, int>>>& out) const {
    for (const auto& [number, history] : levels_) {
        auto first = std::lower_bound(
            history.begin(), history.end(), from_ns,
            [](const std::pair<int64_t, int>& change, int64_t t) { return change.first < t; });
        out[number].assign(first, history.end());
    }
}

bool WaveformRecorder::write_vcd(const std::string& path, int64_t end, std::string& error) {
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
    // A line keeps one level per instant, so what a program did at board time 0 would hide
    // the level the line had before (a DHT12's idle high before the host's first low): such a
    // change is dumped 1 ns after the level it changed.
    std::vector<std::tuple<int64_t, size_t, int>> changes;
    std::vector<char> first(ids.size(), 'x');
    for (size_t i = 0; i < ids.size(); ++i) {
        int number = ids[i].first;
        auto starting = starting_levels_.find(number);
        for (const auto& [t, level] : levels_[number]) {
            if (t > 0) {
                changes.emplace_back(t, i, level);
            } else if (starting == starting_levels_.end()) {
                first[i] = static_cast<char>('0' + level);
            } else if (level != starting->second) {
                changes.emplace_back(1, i, level);
            }
        }
        if (starting != starting_levels_.end()) {
            first[i] = static_cast<char>('0' + starting->second);
        }
    }
    // Merge the histories into one time-ordered dump.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    out << "#0\n$dumpvars\n";
    for (size_t i = 0; i < ids.size(); ++i) {
        out << first[i] << ids[i].second << "\n";
    }
    out << "$end\n";
    int64_t current = 0;
    for (const auto& [t, index, level] : changes) {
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
