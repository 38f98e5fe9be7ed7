// SPDX-License-Identifier: MIT
// long_runs: every routine of gpio_demo to its last cycle on the simulated board, under the
// virtual clock with the served shell, each checked whole and timed.
//
//   long_runs [--cpus=LIST] [--rounds=N] [DEVICE...]
//
// What each run must show is worked out here from the routines as the product describes
// them (their cycles, reads, messages, writes and pauses; each device's routine, lines,
// indicator and active level as gpio_demo --list --json gives them), never from a run: its standard
// output line by line, its event log entry by entry (board time and process ids aside), the
// sleeps' sum as the board's time at the end, its standard error and its exit status. The
// input lines play a pattern that takes every branch: the negative level on both reads of a
// cycle, the positive level on both, a change between the reads each way, and two failed
// reads. The passive buzzer, which never returns, is stopped with SIGINT after N rounds of
// its two tones (default 20).
//
// The runs go one a CPU of LIST (default: the CPUs this process may use), the two longest
// first, each with `simboard run --cpu`, and the checking of each on its own CPU too. At the
// end a table: device, routine, cycles, seconds, cycles per second. Exit status 0 when every
// run passed, 1 when one did not, 77 (with the reason) where this host allows no board.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_host.h"
#include "child.h"
#include "device_table.h"
#include "files.h"

namespace {

using test_support::read_file;

constexpr int64_t kNsPerUs = 1000;
constexpr int kPipeBytes = 1 << 20;
constexpr auto kBatch = std::chrono::milliseconds(10);

// ---- Keys: an entry of the log or a line of the output, numbered ----------------------------

// What of a log entry is checked: everything but board time, process ids and line numbers
// (which the path holds already).
const char* const kCheckedFields[] = {"op",    "path", "flags", "bytes",   "level",
                                      "errno", "fn",   "ns",    "command", "action"};

std::string canonical(const nlohmann::json& entry) {
    std::string key;
    for (const char* field : kCheckedFields) {
        if (auto found = entry.find(field); found != entry.end()) {
            key += std::string(field) + "=" + found->dump() + " ";
        }
    }
    return key;
}

class Keys {
  public:
    int of(const std::string& text) {
        auto [found, added] = index_.try_emplace(text, static_cast<int>(names_.size()));
        if (added) {
            names_.push_back(text);
        }
        return found->second;
    }
    int find(const std::string& text) const {
        auto found = index_.find(text);
        return found == index_.end() ? -1 : found->second;
    }
    const std::string& name(int key) const { return names_.at(static_cast<size_t>(key)); }

  private:
    std::unordered_map<std::string, int> index_;
    std::vector<std::string> names_;
};

// A sequence of keys made of pieces, each repeated a number of times (or for ever), matched
// against what a run shows one key at a time.
class Expected {
  public:
    void add(std::vector<int> keys, int64_t times = 1) {
        if (!keys.empty() && times > 0) {
            pieces_.push_back({std::move(keys), times});
        }
    }
    void add_forever(std::vector<int> keys) { pieces_.push_back({std::move(keys), -1}); }
    // Keys allowed, once, where a run was stopped within its endless piece.
    void set_stop_tail(std::vector<int> keys) { stop_tail_ = std::move(keys); }
    // Keys after everything else (the board's totals).
    void set_end(std::vector<int> keys) { end_ = std::move(keys); }

    // False at the first key that differs, with why in mismatch().
    bool match(int key, const Keys& keys) {
        if (!mismatch_.empty()) {
            return false;
        }
        if (in_tail_ || in_end_) {
            return match_list(key, keys);
        }
        skip_finished_pieces();
        if (piece_ == pieces_.size()) {
            in_end_ = true;
            return match_list(key, keys);
        }
        const Piece& piece = pieces_[piece_];
        if (piece.keys[position_] != key) {
            if (piece.times < 0 && !stop_tail_.empty()) {
                in_tail_ = true;
                return match_list(key, keys);
            }
            return fail(keys.name(piece.keys[position_]), key, keys);
        }
        ++matched_;
        if (++position_ == piece.keys.size()) {
            position_ = 0;
            ++repetition_;
        }
        return true;
    }

    // True when the run ended where it must: everything matched, or stopped in the endless piece
    // and its tail and end matched.
    bool complete() {
        if (!mismatch_.empty()) {
            return false;
        }
        skip_finished_pieces();
        const bool body_done = piece_ == pieces_.size() || in_tail_;
        const size_t wanted = stop_tail_.size() * (in_tail_ ? 1 : 0) + end_.size();
        return body_done && list_position_ == wanted;
    }

    const std::string& mismatch() const { return mismatch_; }
    // Repetitions of the endless piece so far.
    int64_t rounds() const {
        return piece_ < pieces_.size() && pieces_[piece_].times < 0 ? repetition_ : 0;
    }
    int64_t matched() const { return matched_; }

  private:
    struct Piece {
        std::vector<int> keys;
        int64_t times;  // -1: for ever
    };

    void skip_finished_pieces() {
        while (piece_ < pieces_.size() && pieces_[piece_].times >= 0 &&
               repetition_ == pieces_[piece_].times) {
            ++piece_;
            repetition_ = 0;
            position_ = 0;
        }
    }

    bool match_list(int key, const Keys& keys) {
        std::vector<int> list = in_tail_ ? stop_tail_ : std::vector<int>{};
        list.insert(list.end(), end_.begin(), end_.end());
        if (list_position_ == list.size()) {
            return fail("nothing more", key, keys);
        }
        if (list[list_position_] != key) {
            return fail(keys.name(list[list_position_]), key, keys);
        }
        ++list_position_;
        ++matched_;
        return true;
    }

    bool fail(const std::string& wanted, int key, const Keys& keys) {
        mismatch_ = "entry " + std::to_string(matched_ + 1) + ": expected " + wanted + ", saw " +
                    keys.name(key);
        return false;
    }

    std::vector<Piece> pieces_;
    std::vector<int> stop_tail_;
    std::vector<int> end_;
    size_t piece_ = 0;
    int64_t repetition_ = 0;
    size_t position_ = 0;
    bool in_tail_ = false;
    bool in_end_ = false;
    size_t list_position_ = 0;
    int64_t matched_ = 0;
    std::string mismatch_;
};

// ---- The routines ---------------------------------------------------------------------------

enum class Kind { monitor, output, rotary, passive_buzzer };

// An input monitor: the constants of its table row (pauses in microseconds, 0 for none).
struct Monitor {
    int cycles;
    const char* negative_message;
    int negative_pause;
    const char* positive_message;
    int positive_pause;
    int end_pause;
    bool one_read;  // the push button: one read, and anything but 0 is its negative branch
    // From the product's device table: the level other than the active one, and whether the
    // routine drives an indicator.
    int negative_level = -1;
    bool indicator = false;
};

const char* const kMiniReedNegative = "the device mini reed is not magnetic inductive.";
const char* const kMiniReedPositive = "the device mini reed is magnetic inductive.";

// One step of an output driver: a pause (microseconds, or whole seconds with sleep) or a
// write of one level per line, or a message.
struct Step {
    enum { pause_us, pause_s, levels, message } what;
    int value = 0;
    std::vector<int> levels_of_lines = {};
    const char* text = nullptr;
};

struct OutputDriver {
    std::vector<Step> before;  // once, before the first cycle
    std::vector<Step> cycle;
    int cycles;
    std::vector<Step> after;  // once, after the last cycle
};

struct Routine {
    const char* device;  // the name gpio_demo -s takes
    Kind kind;
    Monitor monitor{};
    OutputDriver output{};
    // From the product's device table: the function the device runs and its lines, in the
    // order the routine takes them.
    std::string routine;
    std::vector<int> lines;
};

Step pause_us(int us) {
    return {Step::pause_us, us};
}
Step pause_s(int seconds) {
    return {Step::pause_s, seconds};
}
Step levels(std::vector<int> of_lines) {
    return {Step::levels, 0, std::move(of_lines)};
}
Step message(const char* text) {
    return {Step::message, 0, {}, text};
}

OutputDriver twocolor() {
    return {{},
            {pause_us(10000), levels({1, 0}), pause_us(10000), levels({0, 1}), pause_us(10000),
             levels({1, 1}), pause_us(10000), levels({0, 0}), pause_us(2000)},
            310,
            {}};
}
OutputDriver threecolor() {
    return {{},
            {pause_us(15000), levels({1, 0, 0}), pause_us(15000), levels({0, 1, 1}),
             pause_us(15000), levels({1, 1, 0}), pause_us(15000), levels({0, 0, 0})},
            310,
            {}};
}
OutputDriver flash() {
    return {{levels({1})}, {pause_us(10000)}, 310, {levels({0})}};
}

Routine monitor(const char* device, Monitor m) {
    return {device, Kind::monitor, m, {}, {}, {}};
}
Routine output(const char* device, OutputDriver driver) {
    return {device, Kind::output, {}, std::move(driver), {}, {}};
}

// What the product's table says of the routine's device.
Routine with_table_facts(Routine r) {
    const test_support::ListedDevice& device = test_support::listed_device(GPIO_DEMO_BIN, r.device);
    r.routine = device.routine;
    r.lines = device.numbers();
    r.monitor.negative_level = 1 - device.active;
    r.monitor.indicator = device.line("indicator") >= 0;
    return r;
}

// One device name for each of the 28 routines ("analoghall" runs the routine of "hall").
// clang-format off
const std::vector<Routine>& routines() {
    static const std::vector<Routine> table = {
        monitor("touch", {3100000,
            "the device touch is negative.", 10000, "the device touch is positive.", 0, 1000, false}),
        monitor("lightcup", {3100000,
            "the device light cup is negative.", 10000, "the device light cup is positive.", 10000,
            1000, false}),
        output("iremit",
            {{}, {levels({1}), pause_us(1000)}, 310000, {}}),
        monitor("hall", {310000,
            "the device halt magnatic is negative.", 10000, "the device halt magnatic is positive.",
            0, 1000, false}),
        monitor("ballswitch", {310000,
            "the device ball switch is negative.", 100000, "the device ball switch is positive.",
            10000, 0, false}),
        {"rotary", Kind::rotary, {}, {}, {}, {}},
        monitor("flame", {31000,
            "the device flame is negative.", 10000, "the device flame is positive.", 0, 10000,
            false}),
        monitor("reed", {31000,
            kMiniReedNegative, 10000, kMiniReedPositive, 0, 1000, false}),
        monitor("linearhall", {31000,
            "the device linear hall is negative.", 0, "the device linear hall is positive.", 0,
            10000, false}),
        monitor("sound", {31000,
            "the device microphone is negative.", 1000, "the device microphone is positive.", 1000,
            5000, false}),
        monitor("shock", {31000,
            "the device is not shocked.", 1000, "the device shocked.", 0, 1000, false}),
        monitor("minireed", {31000,
            kMiniReedNegative, 1000, kMiniReedPositive, 0, 1000, false}),
        monitor("tiltswitch", {31000,
            "the device tilt swith is closed.", 10000, "the device tilt switch is open.", 0, 1000,
            false}),
        monitor("photoresistor", {31000,
            "the device photoresistor is negative.", 0, "the device photoresistor is positive.", 0,
            10000, false}),
        monitor("tap", {31000,
            "the device tap module is negative.", 0, "the device tap module is positive.", 0, 10000,
            false}),
        monitor("lightblock", {31000,
            "the device light block is negative.", 0, "the device light block is positive.", 0,
            10000, false}),
        monitor("track", {31000,
            "the device track is negative.", 0, "the device track is positive.", 0, 10000, false}),
        monitor("avoid", {31000,
            "the device avoid is negative.", 0, "the device avoid is positive.", 0, 10000, false}),
        monitor("pushbotton", {930,
            "button is not pushed.", 0, "button is pushed.", 0, 10000, true}),
        output("twocolor", twocolor()),
        output("littletwocolor", twocolor()),
        output("threecolor", threecolor()),
        output("threecolorsmd", threecolor()),
        output("sevencolor", flash()),
        output("laseremit", flash()),
        output("relay",
            {{}, {levels({1}), message("the device relay is active."), pause_s(1), levels({0}),
              pause_s(1)}, 10, {}}),
        // The active buzzer sounds while its line is high: ten beeps of 100 ms.
        output("buzzer",
            {{}, {levels({1}), pause_us(100000), levels({0}), pause_us(100000)}, 10, {}}),
        {"passivebuzzer", Kind::passive_buzzer, {}, {}, {}, {}},
    };
    static const std::vector<Routine> listed = [] {
        std::vector<Routine> routines;
        routines.reserve(table.size());
        for (const Routine& r : table) {
            routines.push_back(with_table_facts(r));
        }
        return routines;
    }();
    return listed;
}
// clang-format on

// ---- What a run must show -------------------------------------------------------------------

std::string value_path(int line) {
    return "/sys/class/gpio/gpio" + std::to_string(line) + "/value";
}

// The expected log and output of one run, built from the board's entries for each operation
// the product makes.
class Plan {
  public:
    Plan(Keys& log_keys, Keys& out_keys) : log_(log_keys), out_(out_keys) {}

    // The keys of one operation, appended to `into`.
    void sleep(std::vector<int>& into, const char* fn, int64_t ns) {
        into.push_back(key({{"op", "sleep"}, {"fn", fn}, {"ns", ns}}));
    }
    void shell_write(std::vector<int>& into, const std::string& path, const std::string& text) {
        const std::string command = "echo " + text + " > " + path;
        into.push_back(key({{"op", "shell"}, {"command", command}}));
        open_write(into, path, "w,trunc", text + "\n");
    }
    void open_write(std::vector<int>& into, const std::string& path, const char* flags,
                    const std::string& bytes) {
        into.push_back(key({{"op", "open"}, {"path", path}, {"flags", flags}}));
        into.push_back(key({{"op", "write"}, {"path", path}, {"bytes", bytes}}));
    }
    void set_up(std::vector<int>& into, int line, const char* direction) {
        shell_write(into, "/sys/class/gpio/export", std::to_string(line));
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
        open_write(into, dir + "/direction", "w,trunc", direction);
        open_write(into, dir + "/edge", "w,trunc", "none");
    }
    // A read giving level, or failing (-1) as the board's sequence model makes it fail.
    void read(std::vector<int>& into, int line, int level) {
        const std::string path = value_path(line);
        into.push_back(key({{"op", "open"}, {"path", path}, {"flags", "r"}}));
        if (level < 0) {
            into.push_back(key({{"op", "read"}, {"path", path}, {"errno", "EIO"}}));
        } else {
            into.push_back(key({{"op", "read"},
                                {"path", path},
                                {"bytes", std::to_string(level) + "\n"},
                                {"level", level}}));
        }
    }
    int line(const std::string& text) { return out_.of(text); }
    int end_key() { return key({{"op", "clock"}}); }

  private:
    int key(const nlohmann::json& entry) { return log_.of(canonical(entry)); }

    Keys& log_;
    Keys& out_;
};

struct Expectation {
    Expected log;
    Expected out;
    int exit_status = 0;
    std::string last_error_line;  // "" : standard error stays empty
    int64_t cycles = 0;
    int rounds = 0;  // the passive buzzer's, after which it is stopped
};

// The read pattern of the input lines: every branch of a cycle, then two failed reads.
std::vector<int> monitor_pattern(const Monitor& m) {
    const int neg = m.negative_level;
    const int pos = 1 - neg;
    if (m.one_read) {
        return {1, 0, -1};
    }
    return {neg, neg, pos, pos, neg, pos, pos, neg, -1, -1};
}

std::string sequence_scenario(int line, const std::vector<int>& values) {
    std::string text = "[[line]]\nnumber = " + std::to_string(line) +
                       "\nmodel = \"sequence\"\nafter = \"repeat\"\nvalues = [";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    }
    return text + "]\n";
}

void program_start(Plan& plan, const Routine& r, std::vector<int>& log, std::vector<int>& out) {
    out.push_back(
        plan.line(std::string("optarg is ") + r.device + ", kavrel_case: " + r.device + " "));
    out.push_back(plan.line("test the device begins in 3 seconds."));
    plan.sleep(log, "sleep", 3000000000);
}

void add_pause(Plan& plan, std::vector<int>& log, int us) {
    if (us != 0) {
        plan.sleep(log, "usleep", us * kNsPerUs);
    }
}

void plan_monitor(const Routine& r, Plan& plan, Expectation& e, std::string& scenario) {
    const Monitor& m = r.monitor;
    const int signal = r.lines.at(0);
    const int indicator = m.indicator ? r.lines.at(1) : -1;
    const std::vector<int> pattern = monitor_pattern(m);
    scenario = sequence_scenario(signal, pattern);
    const size_t reads_per_cycle = m.one_read ? 1 : 2;
    const size_t period = pattern.size() / reads_per_cycle;

    std::vector<int> log;
    std::vector<int> out;
    program_start(plan, r, log, out);
    plan.set_up(log, signal, "in");
    if (m.indicator) {
        plan.set_up(log, indicator, "out");
    }
    e.log.add(log);
    e.out.add(out);

    int64_t failed_reads = 0;
    const auto cycle = [&](size_t index, std::vector<int>& cycle_log, std::vector<int>& cycle_out) {
        const auto read = [&](size_t which) {
            const int level = pattern[(index * reads_per_cycle + which) % pattern.size()];
            plan.read(cycle_log, signal, level);
            if (level < 0) {
                cycle_out.push_back(plan.line("read failed!, return 0"));
                ++failed_reads;
            }
            return level;
        };
        const auto negative = [&] {
            if (m.indicator) {
                plan.shell_write(cycle_log, value_path(indicator), "0");
            }
            cycle_out.push_back(plan.line(m.negative_message));
            add_pause(plan, cycle_log, m.negative_pause);
        };
        const auto positive = [&] {
            cycle_out.push_back(plan.line(m.positive_message));
            cycle_out.push_back(
                plan.line(m.one_read ? "developer can add codes here." : "the device active now."));
            if (m.indicator) {
                plan.shell_write(cycle_log, value_path(indicator), "1");
            }
            add_pause(plan, cycle_log, m.positive_pause);
        };
        if (m.one_read) {
            if (read(0) != 0) {
                negative();
            } else {
                positive();
            }
        } else {
            if (read(0) == m.negative_level) {
                negative();
            }
            if (read(1) == 1 - m.negative_level) {
                positive();
            }
        }
        add_pause(plan, cycle_log, m.end_pause);
    };

    std::vector<int> period_log;
    std::vector<int> period_out;
    for (size_t i = 0; i < period; ++i) {
        cycle(i, period_log, period_out);
    }
    const int64_t periods = m.cycles / static_cast<int64_t>(period);
    const int64_t failed_per_period = failed_reads;
    e.log.add(period_log, periods);
    e.out.add(period_out, periods);
    failed_reads = failed_per_period * periods;
    std::vector<int> rest_log;
    std::vector<int> rest_out;
    for (int64_t i = 0; i < m.cycles % static_cast<int64_t>(period); ++i) {
        cycle(static_cast<size_t>(i), rest_log, rest_out);
    }
    e.log.add(rest_log);
    e.out.add(rest_out);

    e.cycles = m.cycles;
    e.exit_status = failed_reads > 0 ? 1 : 0;
    const int64_t reads = m.cycles * static_cast<int64_t>(reads_per_cycle);
    e.last_error_line = "gpio_demo: the test did not pass: line " + std::to_string(signal) + ": " +
                        std::to_string(failed_reads) + " of " + std::to_string(reads) +
                        " reads failed";
}

void plan_steps(const std::vector<Step>& steps, const std::vector<int>& lines, Plan& plan,
                std::vector<int>& log, std::vector<int>& out) {
    for (const Step& step : steps) {
        switch (step.what) {
            case Step::pause_us:
                plan.sleep(log, "usleep", step.value * kNsPerUs);
                break;
            case Step::pause_s:
                plan.sleep(log, "sleep", step.value * 1000000000LL);
                break;
            case Step::levels:
                for (size_t i = 0; i < lines.size(); ++i) {
                    plan.shell_write(log, value_path(lines[i]),
                                     std::to_string(step.levels_of_lines.at(i)));
                }
                break;
            case Step::message:
                out.push_back(plan.line(step.text));
                break;
        }
    }
}

void plan_output(const Routine& r, Plan& plan, Expectation& e) {
    const OutputDriver& d = r.output;
    std::vector<int> log;
    std::vector<int> out;
    program_start(plan, r, log, out);
    for (const int line : r.lines) {
        plan.set_up(log, line, "out");
    }
    plan_steps(d.before, r.lines, plan, log, out);
    e.log.add(log);
    e.out.add(out);
    std::vector<int> cycle_log;
    std::vector<int> cycle_out;
    plan_steps(d.cycle, r.lines, plan, cycle_log, cycle_out);
    e.log.add(cycle_log, d.cycles);
    e.out.add(cycle_out, d.cycles);
    std::vector<int> after_log;
    std::vector<int> after_out;
    plan_steps(d.after, r.lines, plan, after_log, after_out);
    e.log.add(after_log);
    e.out.add(after_out);
    e.cycles = d.cycles;
}

// The rotary encoder's polls: (clock, data, switch) levels, a right step, a left step, a
// re-arm without a step, a failed read of each line.
struct Poll {
    int clk;
    int dt;
    int sw;
};
const Poll kRotaryPattern[] = {
    {1, 1, 1}, {1, 0, 1}, {0, 0, 0},  {1, 1, 0},  {0, 1, 1}, {0, 0, 1}, {1, 1, 1},
    {1, 0, 0}, {1, 1, 0}, {0, 0, 1},  {-1, 1, 1}, {1, 1, 1}, {1, 0, 1}, {1, -1, 1},
    {0, 0, 1}, {1, 1, 1}, {0, 1, -1}, {1, 0, 1},  {0, 0, 0}, {0, 0, 1},
};
constexpr int kRotaryPolls = 31000;

const char* const kRight =
    "the device rotary is turnning right.................................................";
const char* const kLeft =
    "the device rotary is turnning left xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// The turn detector's state, one direction: its three flags and its stage.
struct Sequence {
    int flags[3] = {0, 0, 0};
    int stage = 0;

    void arm() {
        flags[0] = 1;
        stage = 1;
    }
    void advance() {
        if (flags[0] == 1 && stage == 1) {
            flags[1] = 1;
            stage = 2;
        }
    }
    // True when the step is complete: its message is printed.
    bool finish() {
        if (flags[0] == 1 && flags[1] == 1 && stage == 2) {
            flags[2] = 1;
            stage = 3;
        }
        if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1 && stage == 3) {
            flags[0] = flags[1] = flags[2] = 0;
            stage = 0;
            return true;
        }
        return false;
    }
};

void plan_rotary(const Routine& r, Plan& plan, Expectation& e, std::string& scenario) {
    const int sw_line = r.lines.at(0);
    const int dt_line = r.lines.at(1);
    const int clk_line = r.lines.at(2);
    std::vector<int> clk;
    std::vector<int> dt;
    std::vector<int> sw;
    for (const Poll& poll : kRotaryPattern) {
        clk.push_back(poll.clk);
        dt.push_back(poll.dt);
        sw.push_back(poll.sw);
    }
    scenario = sequence_scenario(clk_line, clk) + sequence_scenario(dt_line, dt) +
               sequence_scenario(sw_line, sw);

    std::vector<int> log;
    std::vector<int> out;
    program_start(plan, r, log, out);
    // Switch, data, clock.
    for (int line : {sw_line, dt_line, clk_line}) {
        plan.set_up(log, line, "in");
    }
    e.log.add(log);
    e.out.add(out);

    Sequence right;
    Sequence left;
    int64_t failed = 0;
    const auto poll = [&](const Poll& p, std::vector<int>& poll_log, std::vector<int>& poll_out) {
        // Data, clock, switch.
        const int levels[] = {p.dt, p.clk, p.sw};
        const int lines[] = {dt_line, clk_line, sw_line};
        for (int i = 0; i < 3; ++i) {
            plan.read(poll_log, lines[i], levels[i]);
            if (levels[i] < 0) {
                poll_out.push_back(plan.line("read failed!, return 0"));
                ++failed;
            }
        }
        poll_out.push_back(plan.line("sw is " + std::to_string(p.sw) + ", clk is " +
                                     std::to_string(p.clk) + ", and dt is " +
                                     std::to_string(p.dt)));
        bool right_done = false;
        bool left_done = false;
        if (p.clk == 0 && p.dt == 0) {
            right_done = right.finish();
            left_done = left.finish();
        } else if (p.clk == 1 && p.dt == 1) {
            right.arm();
            left.arm();
        } else if (p.clk == 0 && p.dt == 1) {
            right_done = right.finish();
            left.advance();
        } else if (p.clk == 1 && p.dt == 0) {
            right.advance();
            left_done = left.finish();
        }
        if (right_done) {
            poll_out.push_back(plan.line(kRight));
        }
        if (left_done) {
            poll_out.push_back(plan.line(kLeft));
        }
        plan.sleep(poll_log, "usleep", 10000 * kNsPerUs);
    };
    // The state carries over from one pass of the pattern to the next: every poll is played.
    std::vector<int> pass_log;
    std::vector<int> pass_out;
    const int64_t period = std::size(kRotaryPattern);
    const Sequence right_at_start = right;
    const Sequence left_at_start = left;
    for (const Poll& p : kRotaryPattern) {
        poll(p, pass_log, pass_out);
    }
    // A pass that ends where it began repeats exactly.
    const auto same = [](const Sequence& a, const Sequence& b) {
        return a.stage == b.stage && std::equal(std::begin(a.flags), std::end(a.flags), b.flags);
    };
    if (!same(right, right_at_start) || !same(left, left_at_start)) {
        std::fprintf(stderr, "long_runs: the rotary pattern does not come back to its start\n");
        std::exit(1);
    }
    const int64_t failed_per_pass = failed;
    e.log.add(pass_log, kRotaryPolls / period);
    e.out.add(pass_out, kRotaryPolls / period);
    std::vector<int> rest_log;
    std::vector<int> rest_out;
    failed = failed_per_pass * (kRotaryPolls / period);
    for (int64_t i = 0; i < kRotaryPolls % period; ++i) {
        poll(kRotaryPattern[i], rest_log, rest_out);
    }
    e.log.add(rest_log);
    e.out.add(rest_out);
    e.cycles = kRotaryPolls;
    e.exit_status = failed > 0 ? 1 : 0;
    // Failed reads counted per line: one read of each line a poll.
    int64_t failed_of[3] = {0, 0, 0};
    for (int64_t i = 0; i < kRotaryPolls; ++i) {
        const Poll& p = kRotaryPattern[i % period];
        failed_of[0] += p.sw < 0 ? 1 : 0;
        failed_of[1] += p.dt < 0 ? 1 : 0;
        failed_of[2] += p.clk < 0 ? 1 : 0;
    }
    std::string summary;
    for (int i = 0; i < 3; ++i) {
        if (failed_of[i] > 0) {
            summary += (summary.empty() ? " line " : "; line ") +
                       std::to_string(r.lines.at(static_cast<size_t>(i))) + ": " +
                       std::to_string(failed_of[i]) + " of " + std::to_string(kRotaryPolls) +
                       " reads failed";
        }
    }
    e.last_error_line = "gpio_demo: the test did not pass:" + summary;
}

void plan_passive_buzzer(const Routine& r, Plan& plan, Expectation& e, int rounds) {
    const int line = r.lines.at(0);
    std::vector<int> log;
    std::vector<int> out;
    program_start(plan, r, log, out);
    plan.set_up(log, line, "out");
    e.log.add(log);
    e.out.add(out);
    std::vector<int> round;
    for (int half_period_us : {1000, 2000}) {
        for (int period = 0; period < 80; ++period) {
            plan.shell_write(round, value_path(line), "1");
            plan.sleep(round, "usleep", half_period_us * kNsPerUs);
            plan.shell_write(round, value_path(line), "0");
            plan.sleep(round, "usleep", half_period_us * kNsPerUs);
        }
    }
    e.log.add_forever(round);
    // Stopped, the program drives its output to 0 with a write of its own, not a shell's.
    std::vector<int> tail;
    plan.open_write(tail, value_path(line), "w", "0\n");
    e.log.set_stop_tail(tail);
    e.rounds = rounds;
    e.exit_status = 128 + SIGINT;
}

Expectation plan_routine(const Routine& r, Keys& log_keys, Keys& out_keys, std::string& scenario,
                         int rounds) {
    Plan plan(log_keys, out_keys);
    Expectation e;
    switch (r.kind) {
        case Kind::monitor:
            plan_monitor(r, plan, e, scenario);
            break;
        case Kind::output:
            plan_output(r, plan, e);
            break;
        case Kind::rotary:
            plan_rotary(r, plan, e, scenario);
            break;
        case Kind::passive_buzzer:
            plan_passive_buzzer(r, plan, e, rounds);
            break;
    }
    e.log.set_end({plan.end_key()});
    return e;
}

// ---- Running one routine --------------------------------------------------------------------

std::string g_scratch;  // removed at the end

// Splits what arrives on a descriptor into lines and hands each on.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Reads all that is there; false at the end of the stream.
    template <typename Take>
    bool read_some(Take&& take) {
        for (;;) {
            char buffer[1 << 16];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n == 0) {
                return false;
            }
            if (n < 0) {
                return errno == EAGAIN || errno == EINTR;
            }
            partial_.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = partial_.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                take(std::string_view(partial_).substr(start, end - start));
            }
            partial_.erase(0, start);
        }
    }
    int fd() const { return fd_; }
    bool has_partial() const { return !partial_.empty(); }

  private:
    int fd_;
    std::string partial_;
};

// The number after "name": in a log line, or -1.
int64_t number_after(std::string_view line, std::string_view name) {
    const size_t at = line.find(name);
    if (at == std::string_view::npos) {
        return -1;
    }
    int64_t value = 0;
    for (size_t i = at + name.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
    }
    return value;
}

// Turns log lines into keys; a line's template (its text without board time and process id)
// is parsed once.
class LogKeys {
  public:
    explicit LogKeys(Keys& keys) : keys_(keys) {}

    int key_of(std::string_view line) {
        line_template(line);
        auto found = templates_.find(template_);
        if (found != templates_.end()) {
            return found->second;
        }
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        const int key = keys_.of(entry.is_object() ? canonical(entry) : "not JSON: " + template_);
        templates_.emplace(template_, key);
        return key;
    }

  private:
    void line_template(std::string_view line) {
        template_.clear();
        size_t at = 0;
        while (at < line.size()) {
            size_t next = line.size();
            size_t skip = 0;
            for (std::string_view marker :
                 {std::string_view("\"t_ns\":"), std::string_view("\"pid\":")}) {
                const size_t found = line.find(marker, at);
                if (found < next) {
                    next = found;
                    skip = marker.size();
                }
            }
            template_.append(line.substr(at, next - at));
            if (next == line.size()) {
                break;
            }
            at = next + skip;
            while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
                ++at;
            }
        }
    }

    Keys& keys_;
    std::unordered_map<std::string, int> templates_;
    std::string template_;
};

struct Outcome {
    bool passed = false;
    double seconds = 0;
    double cpu_seconds = 0;  // the board's, the program's, its shells' and the checking's
    int64_t cycles = 0;
    std::vector<std::string> problems;
};

// Processor time of the calling thread: what checking a run costs.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A stream from the run, read in batches: its pipe holds what the run writes meanwhile.
int open_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) {
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);  // as much as this host allows, or less
    }
    return fd;
}

Outcome run_routine(const Routine& r, int cpu, int rounds) {
    Outcome outcome;
    Keys log_keys;
    Keys out_keys;
    std::string scenario;
    Expectation e = plan_routine(r, log_keys, out_keys, scenario, rounds);

    const std::string base = g_scratch + "/" + r.device;
    const std::string scenario_path = base + ".toml";
    std::ofstream(scenario_path) << scenario;
    const int log_fd = open_fifo(base + ".log");
    const int out_fd = open_fifo(base + ".out");
    // Our own writers keep the streams open until the run has ended, whenever its opens come.
    const int log_hold = ::open((base + ".log").c_str(), O_WRONLY | O_CLOEXEC);
    const int out_hold = ::open((base + ".out").c_str(), O_WRONLY | O_CLOEXEC);
    if (log_fd < 0 || out_fd < 0 || log_hold < 0 || out_hold < 0) {
        outcome.problems.push_back("cannot make the streams in " + g_scratch + ": " +
                                   std::strerror(errno));
        return outcome;
    }
    std::vector<std::string> argv = {SIMBOARD_BIN,
                                     "run",
                                     "--clock=virtual",
                                     "--shell=served",
                                     "--cpu=" + std::to_string(cpu),
                                     "--log=" + base + ".log"};
    if (!scenario.empty()) {
        argv.push_back("--scenario=" + scenario_path);
    }
    argv.insert(argv.end(), {"--", GPIO_DEMO_BIN, "-s", r.device});

    test_support::ChildOptions options;
    options.environment = test_support::current_environment();
    options.out_file = base + ".out";
    options.err_file = base + ".err";
    options.deadline = std::chrono::seconds(3 * 3600);
    const auto start = std::chrono::steady_clock::now();
    const double checking_start = thread_cpu_seconds();
    test_support::Child child(argv, options);

    LogKeys keys_of_log(log_keys);
    LineReader log_reader(log_fd);
    LineReader out_reader(out_fd);
    int64_t sleep_ns = 0;
    int64_t sleeps = 0;
    int64_t board_end_ns = -1;
    int64_t clock_reads = -1;
    int64_t board_sleeps = -1;
    bool stopped = false;
    bool given_up = false;
    const auto take_log = [&](std::string_view line) {
        const int key = keys_of_log.key_of(line);
        e.log.match(key, log_keys);
        if (line.find("\"op\":\"sleep\"") != std::string_view::npos) {
            sleep_ns += number_after(line, "\"ns\":");
            ++sleeps;
        } else if (line.find("\"op\":\"clock\"") != std::string_view::npos) {
            board_end_ns = number_after(line, "\"t_ns\":");
            clock_reads = number_after(line, "\"reads\":");
            board_sleeps = number_after(line, "\"sleeps\":");
        }
    };
    const auto take_out = [&](std::string_view line) {
        const int key = out_keys.find(std::string(line));
        if (key < 0) {
            e.out.match(out_keys.of(std::string(line)), out_keys);
        } else {
            e.out.match(key, out_keys);
        }
    };

    bool log_open = true;
    bool out_open = true;
    bool ended = false;
    while (log_open || out_open) {
        pollfd fds[2] = {{log_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
        poll(fds, 2, 200);
        // The run goes on meanwhile: one wake-up for many of its lines, not one each.
        if (!ended) {
            std::this_thread::sleep_for(kBatch);
        }
        if (log_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            log_open = log_reader.read_some(take_log);
        }
        if (out_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            out_open = out_reader.read_some(take_out);
        }
        if (!stopped && e.rounds > 0 && e.log.rounds() >= e.rounds) {
            kill(child.pid(), SIGINT);  // simboard hands it to the program
            stopped = true;
        }
        // A run that went wrong cannot come right again: it is ended at once rather than
        // followed for minutes to its last cycle.
        if (!given_up && (!e.log.mismatch().empty() || !e.out.mismatch().empty())) {
            kill(child.pid(), SIGTERM);
            given_up = true;
        }
        if (!ended && !child.running()) {
            ended = true;
            ::close(log_hold);
            ::close(out_hold);
        }
    }
    const test_support::ChildResult result = child.wait();
    outcome.cpu_seconds = result.cpu_seconds + thread_cpu_seconds() - checking_start;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(log_fd);
    ::close(out_fd);
    const std::string err = read_file(base + ".err");

    auto problem = [&](const std::string& text) { outcome.problems.push_back(text); };
    if (!e.log.mismatch().empty()) {
        problem("log: " + e.log.mismatch());
    } else if (!e.log.complete()) {
        problem("log: ended after " + std::to_string(e.log.matched()) + " entries, too early");
    }
    if (!e.out.mismatch().empty()) {
        problem("output: " + e.out.mismatch());
    } else if (!e.out.complete() || out_reader.has_partial()) {
        problem("output: ended after " + std::to_string(e.out.matched()) +
                " lines, too early or in a line");
    }
    if (board_end_ns != sleep_ns || board_sleeps != sleeps || clock_reads != 0) {
        problem("board time " + std::to_string(board_end_ns) + " ns after " +
                std::to_string(board_sleeps) + " sleeps and " + std::to_string(clock_reads) +
                " clock reads; the sleeps logged add up to " + std::to_string(sleep_ns) +
                " ns in " + std::to_string(sleeps));
    }
    if (result.status != e.exit_status) {
        problem("exit status " + std::to_string(result.status) + ", not " +
                std::to_string(e.exit_status));
    }
    // Standard error: empty, or the product's lines ending with its summary of the failures.
    std::string last_line;
    bool all_the_products = true;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        all_the_products = all_the_products && line.starts_with("gpio_demo: ");
        last_line = line;
    }
    if (e.exit_status == 1 ? (!all_the_products || last_line != e.last_error_line) : !err.empty()) {
        problem("standard error: '" + err.substr(0, 400) + "'" +
                (e.exit_status == 1 ? ", not ending with '" + e.last_error_line + "'" : ""));
    }
    outcome.cycles = e.rounds > 0 ? e.log.rounds() * 160 : e.cycles;
    outcome.passed = outcome.problems.empty();
    for (const char* suffix : {".toml", ".log", ".out", ".err"}) {
        unlink((base + suffix).c_str());
    }
    return outcome;
}

// ---- Scheduling and the table ---------------------------------------------------------------

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

bool parse_cpus(const std::string& text, std::vector<int>& cpus) {
    std::stringstream list(text);
    for (std::string word; std::getline(list, word, ',');) {
        char* end = nullptr;
        const long cpu = std::strtol(word.c_str(), &end, 10);
        if (word.empty() || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
            return false;
        }
        cpus.push_back(static_cast<int>(cpu));
    }
    return !cpus.empty();
}

void pin_this_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

constexpr const char* kUsage =
    "Usage: long_runs [--cpus=LIST] [--rounds=N] [DEVICE...]\n"
    "Runs every routine of gpio_demo (or those of the DEVICEs named) to its last cycle on the\n"
    "simulated board and checks each whole; one run at a time on each CPU of LIST.\n";

}  // namespace

int main(int argc, char** argv) {
    static const option kOptions[] = {
        {"cpus", required_argument, nullptr, 'c'},
        {"rounds", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<int> cpus;
    int rounds = 20;
    for (int option; (option = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
        if (option == 'c' && parse_cpus(optarg, cpus)) {
            continue;
        }
        if (option == 'r' && (rounds = std::atoi(optarg)) > 0) {
            continue;
        }
        if (option == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (cpus.empty()) {
        cpus = allowed_cpus();
    }
    std::vector<const Routine*> queue;
    for (int i = optind; i < argc; ++i) {
        const auto found =
            std::find_if(routines().begin(), routines().end(),
                         [&](const Routine& r) { return r.device == std::string(argv[i]); });
        if (found == routines().end()) {
            std::fprintf(stderr, "long_runs: no routine for the device '%s'\n", argv[i]);
            return 2;
        }
        queue.push_back(&*found);
    }
    if (queue.empty()) {
        // The table's order is the order of starting: the longest first.
        for (const Routine& r : routines()) {
            queue.push_back(&r);
        }
    }
    if (const std::string problem = testing_board::board_host_problem(); !problem.empty()) {
        std::printf("skipped: no simulated board on this host: %s\n", problem.c_str());
        return 77;
    }
    // The streams' pipes in memory where the host has a tmpfs for it: a pipe on a disk's
    // filesystem has its inode rewritten, through the journal, for every line.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string scratch = tmpdir != nullptr && *tmpdir != '\0'   ? tmpdir
                          : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                 : "/tmp";
    std::string pattern = scratch + "/long-runs.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "long_runs: cannot make a scratch directory: %s\n",
                     std::strerror(errno));
        return 1;
    }
    g_scratch = pattern;

    std::printf("long_runs: %zu routines on CPU%s", queue.size(), cpus.size() > 1 ? "s" : "");
    for (size_t i = 0; i < cpus.size(); ++i) {
        std::printf("%s%d", i == 0 ? " " : ",", cpus[i]);
    }
    std::printf("\n");
    std::fflush(stdout);

    std::vector<Outcome> outcomes(queue.size());
    std::atomic<size_t> next{0};
    std::mutex print;
    const auto all_start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(cpus.size(), queue.size()); ++w) {
        workers.emplace_back([&, cpu = cpus[w]] {
            pin_this_thread(cpu);
            for (size_t i; (i = next.fetch_add(1)) < queue.size();) {
                outcomes[i] = run_routine(*queue[i], cpu, rounds);
                const std::lock_guard<std::mutex> lock(print);
                std::printf("%-14s %s: %lld cycles in %.1f s on CPU %d\n", queue[i]->device,
                            outcomes[i].passed ? "passed" : "FAILED",
                            static_cast<long long>(outcomes[i].cycles), outcomes[i].seconds, cpu);
                for (const std::string& problem : outcomes[i].problems) {
                    std::printf("    %s\n", problem.c_str());
                }
                std::fflush(stdout);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double total_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - all_start).count();
    std::filesystem::remove_all(g_scratch);

    // CPU seconds: the processor time of the run's processes and of its checking, which the
    // seconds of a shared, loaded machine hide.
    std::printf(
        "\n| device | routine | cycles | seconds | cycles per second | CPU seconds | result |\n");
    std::printf("|---|---|---:|---:|---:|---:|---|\n");
    int64_t all_cycles = 0;
    double all_cpu_seconds = 0;
    bool all_passed = true;
    for (size_t i = 0; i < queue.size(); ++i) {
        const Outcome& o = outcomes[i];
        all_cycles += o.cycles;
        all_cpu_seconds += o.cpu_seconds;
        all_passed = all_passed && o.passed;
        std::printf("| %s | %s | %lld | %.1f | %.0f | %.1f | %s |\n", queue[i]->device,
                    queue[i]->routine.c_str(), static_cast<long long>(o.cycles), o.seconds,
                    o.seconds > 0 ? static_cast<double>(o.cycles) / o.seconds : 0.0, o.cpu_seconds,
                    o.passed ? "passed" : "FAILED");
    }
    std::printf("| all, %zu at a time | | %lld | %.1f | %.0f | %.1f | %s |\n",
                std::min(cpus.size(), queue.size()), static_cast<long long>(all_cycles),
                total_seconds, static_cast<double>(all_cycles) / total_seconds, all_cpu_seconds,
                all_passed ? "passed" : "FAILED");
    return all_passed ? 0 : 1;
}
