// SPDX-License-Identifier: MIT
#include "waveforms.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace simboard {

namespace {

// Changes handed on before they are written into the spool, at most.
constexpr size_t kReadyLimit = 65536;
// The dump's timescale, 1 us.
constexpr int64_t kNanosPerMicro = 1000;

}  // namespace

WaveformRecorder::~WaveformRecorder() {
    if (spool_fd_ >= 0) {
        ::close(spool_fd_);
    }
}

void WaveformRecorder::start(const std::map<int, int>& levels) {
    for (const auto& [number, level] : levels) {
        starting_levels_[number] = level;
        record(number, 0, level);
    }
}

void WaveformRecorder::record(int number, int64_t t_ns, int level) {
    auto& history = levels_[number];
    if (spool_fd_ >= 0) {
        spool(number, t_ns, level);
    }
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

void WaveformRecorder::taken_until(int64_t t_ns) {
    taken_until_ = t_ns;
    if (spool_fd_ >= 0) {
        flush_spool(taken_until_);
    }
}

void WaveformRecorder::spool(int number, int64_t t_ns, int level) {
    SpoolLine& line = spool_lines_[number];
    if (t_ns <= 0 && line.handed_level < 0 && !line.pending) {
        line.level_at_zero = level;  // what the dump's first instants show
        return;
    }
    if (line.handed_level < 0 && !line.pending) {
        line.handed_level = line.level_at_zero;
    }
    if (line.pending && line.pending_t >= t_ns) {
        // One level per instant: the last store of it is what the line shows.
        line.pending_level = level;
        line.pending = level != line.handed_level;
        return;
    }
    if (line.pending) {
        ready_.push_back({line.pending_t, number, line.pending_level});
        line.handed_level = line.pending_level;
        line.pending = false;
    }
    if (level != line.handed_level) {
        line.pending = true;
        line.pending_t = t_ns;
        line.pending_level = level;
    }
    if (ready_.size() >= kReadyLimit) {
        flush_spool(taken_until_);
    }
}

void WaveformRecorder::flush_spool(int64_t before) {
    for (auto& [number, line] : spool_lines_) {
        if (line.pending && line.pending_t < before) {
            ready_.push_back({line.pending_t, number, line.pending_level});
            line.handed_level = line.pending_level;
            line.pending = false;
        }
    }
    std::stable_sort(ready_.begin(), ready_.end(),
                     [](const SpoolRecord& a, const SpoolRecord& b) { return a.t_ns < b.t_ns; });
    auto end =
        std::lower_bound(ready_.begin(), ready_.end(), before,
                         [](const SpoolRecord& record, int64_t t) { return record.t_ns < t; });
    const auto bytes = static_cast<size_t>(end - ready_.begin()) * sizeof(SpoolRecord);
    const char* data = reinterpret_cast<const char*>(ready_.data());
    for (size_t written = 0; written < bytes && spool_error_ == 0;) {
        ssize_t n = ::write(spool_fd_, data + written, bytes - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            spool_error_ = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    ready_.erase(ready_.begin(), end);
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

bool WaveformRecorder::write_vcd(const std::string& path, int64_t end,
                                 const std::function<bool()>& stop, int64_t& stopped_at,
                                 std::string& error) {
    return write_dump(path, end, stop, stopped_at, false, error);
}

bool WaveformRecorder::write_vcd_so_far(const std::string& path, int64_t now, std::string& error) {
    int64_t stopped_at = -1;
    return write_dump(path, now, {}, stopped_at, true, error);
}

bool WaveformRecorder::write_dump(const std::string& path, int64_t end,
                                  const std::function<bool()>& stop, int64_t& stopped_at,
                                  bool so_far, std::string& error) {
    stopped_at = -1;
    auto failed = [&](int number) {
        error = path + ": " + std::strerror(number);
        return false;
    };
    if (spool_fd_ < 0) {
        return failed(EBADF);
    }
    bool stopped = false;
    // Mid-run the changes of the latest instants stay out of the spool, where a later store
    // at the same instant may still replace them; the dump takes them from here.
    std::vector<SpoolRecord> unspooled;
    if (so_far) {
        unspooled = ready_;
        for (const auto& [number, line] : spool_lines_) {
            if (line.pending) {
                unspooled.push_back({line.pending_t, number, line.pending_level});
            }
        }
        std::stable_sort(
            unspooled.begin(), unspooled.end(),
            [](const SpoolRecord& a, const SpoolRecord& b) { return a.t_ns < b.t_ns; });
    } else {
        flush_spool(INT64_MAX);
    }
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        return failed(errno);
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
        << "$timescale 1 us $end\n$scope module board $end\n";
    std::map<int, std::string> ids;
    for (const auto& [number, history] : levels_) {
        ids[number] = identifier(ids.size());
        out << "$var wire 1 " << ids[number] << " gpio" << number << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    // A line keeps one level per instant, so what a program did at board time 0 would hide
    // the level the line had before (a DHT12's idle high before the host's first low): such a
    // change is dumped 1 us after the level it changed.
    std::string at_one_us;
    for (const auto& [number, id] : ids) {
        auto starting = starting_levels_.find(number);
        const int at_zero = spool_lines_[number].level_at_zero;
        const int first = starting != starting_levels_.end() ? starting->second : at_zero;
        out << (first < 0 ? 'x' : static_cast<char>('0' + first)) << id << "\n";
        if (starting != starting_levels_.end() && at_zero >= 0 && at_zero != starting->second) {
            at_one_us += static_cast<char>('0' + at_zero) + id + "\n";
        }
    }
    out << "$end\n";
    int64_t current = 0;
    if (!at_one_us.empty()) {
        out << "#1\n" << at_one_us;
        current = 1;
    }
    // The changes, a piece at a time, from the spool, in whole microseconds: sigrok (and so
    // PulseView) makes a sample of every step of the timescale, so that a nanosecond one
    // would have it make a thousand million samples for each second of the run. A change
    // within the first microsecond still comes after the levels at 0.
    std::vector<SpoolRecord> piece(8192);
    std::string text;
    auto add = [&](const SpoolRecord& change) {
        const int64_t t_us = std::max<int64_t>(change.t_ns / kNanosPerMicro, 1);
        if (t_us > current) {
            text += "#" + std::to_string(t_us) + "\n";
            current = t_us;
        }
        text += static_cast<char>('0' + change.level);
        text += ids[change.line] + "\n";
    };
    for (off_t offset = 0;;) {
        if (stopped || (stop && stop())) {
            stopped = true;
            break;
        }
        ssize_t n = ::pread(spool_fd_, piece.data(), piece.size() * sizeof(SpoolRecord), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failed(errno);
        }
        if (n == 0) {
            break;
        }
        offset += n;
        text.clear();
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(SpoolRecord); ++i) {
            add(piece[i]);
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            return failed(errno);
        }
    }
    text.clear();
    for (const SpoolRecord& change : unspooled) {
        add(change);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    const int64_t end_us = end / kNanosPerMicro + (end % kNanosPerMicro != 0 ? 1 : 0);
    if (stopped) {
        stopped_at = current * kNanosPerMicro;
    } else if (end_us > current) {
        out << "#" << end_us << "\n";
    }
    out.close();
    if (!out) {
        return failed(errno);
    }
    if (spool_error_ != 0) {
        return failed(spool_error_);
    }
    return true;
}

}  // namespace simboard
