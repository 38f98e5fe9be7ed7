// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "model_registry.h"
#include "sysfs_tree.h"
#include "table_reader.h"

namespace simboard {
namespace {

constexpr int64_t kMaxLine = 1 << 20;
constexpr size_t kMaxScenarioBytes = size_t{16} << 20;

void add_default_chip(Scenario& scenario) {
    if (scenario.chips.empty()) {
        scenario.chips.push_back({0, 128, "simboard", {}});
    }
}

bool parse_fault_op(const std::string& text, FaultOp& op) {
    static constexpr std::pair<const char*, FaultOp> kOps[] = {
        {"open", FaultOp::kOpen},
        {"read", FaultOp::kRead},
        {"write", FaultOp::kWrite},
        {"ioctl", FaultOp::kIoctl},
    };
    for (const auto& [name, value] : kOps) {
        if (text == name) {
            op = value;
            return true;
        }
    }
    return false;
}

// Scenario texts and quoted input may hold control characters; an error stays one line, and
// a short one: a name from the text that the message quotes in whole is cut.
std::string one_line(std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return cut_name(out, 300);
}

// toml++ 3.3 reaches an unreachable branch (undefined behaviour) when it tests U+00A1 to
// U+0499, U+2C8E to U+3087 (but U+3000) or U+FB26 to U+FEFE for whitespace, which it does outside
// strings and within some of them. Such text is refused before it is parsed; returns the line of
// the first such character, or 0.
int line_of_unsafe_character(std::string_view text, uint32_t& code_point) {
    auto continuation = [&](size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    auto low_bits = [&](size_t at) { return static_cast<unsigned char>(text[at]) & 0x3Fu; };
    int line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        code_point = 0;
        if (lead == '\n') {
            ++line;
        } else if ((lead & 0xE0) == 0xC0 && continuation(i + 1)) {
            code_point = ((lead & 0x1Fu) << 6) | low_bits(i + 1);
        } else if ((lead & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
            code_point = ((lead & 0x0Fu) << 12) | (low_bits(i + 1) << 6) | low_bits(i + 2);
        }
        if ((code_point >= 0xA1 && code_point <= 0x499) ||
            (code_point >= 0x2C8E && code_point <= 0x3087 && code_point != 0x3000) ||
            (code_point >= 0xFB26 && code_point <= 0xFEFE)) {
            return line;
        }
    }
    return 0;
}

// How deep tables and values may nest. toml++ caps arrays and inline tables at 256 levels,
// but makes the tables of a dotted key by recursion: 20,000 parts overflow the stack.
constexpr int kMaxNesting = 256;

// The line of the first key or value that lies more than kMaxNesting tables and arrays deep
// (each part of a dotted key or of a header one, each array one), or 0. Read before toml++
// parses, as TOML is written: strings and comments hold no keys.
int line_of_deep_nesting(std::string_view text) {
    struct Frame {
        char close;  // ']' for an array, '}' for an inline table
        int depth;   // of the values (an array) or keys (an inline table) inside
    };
    std::vector<Frame> frames;
    int line = 1;
    int table_depth = 0;  // of the table the last header opened
    int parts = 0;        // of the key being read
    int value_depth = 0;  // of the value after the last '='
    bool in_value = false;
    bool in_header = false;
    auto key_context = [&] {
        return in_header || (!in_value && (frames.empty() || frames.back().close == '}'));
    };
    auto container_depth = [&] { return frames.empty() ? table_depth : frames.back().depth; };
    auto deeper = [&] { return container_depth() + parts > kMaxNesting; };
    // Past a string that opens at `at`; newlines in it are counted.
    auto skip_string = [&](size_t at) {
        const char quote = text[at];
        const bool multi_line = text.substr(at, 3) == std::string(3, quote);
        size_t i = at + (multi_line ? 3 : 1);
        while (i < text.size()) {
            const char c = text[i];
            if (c == '\\' && quote == '"') {
                line += i + 1 < text.size() && text[i + 1] == '\n' ? 1 : 0;
                i += 2;
            } else if (multi_line && text.substr(i, 3) == std::string(3, quote)) {
                i += 3;
                // A closing delimiter may follow one or two quotes of the string's own.
                for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) {
                    ++i;
                }
                return i;
            } else if (!multi_line && (c == quote || c == '\n')) {
                return c == quote ? i + 1 : i;
            } else {
                line += c == '\n' ? 1 : 0;
                ++i;
            }
        }
        return i;
    };
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            if (key_context()) {
                parts = std::max(parts, 1);
                if (deeper()) {
                    return line;
                }
            }
            i = skip_string(i);
            continue;
        }
        switch (c) {
            case '#':
                while (i < text.size() && text[i] != '\n') {
                    ++i;
                }
                continue;
            case '\n':
                ++line;
                if (frames.empty()) {
                    in_value = in_header = false;
                    parts = 0;
                }
                break;
            case ' ':
            case '\t':
                break;
            case '.':
                if (key_context()) {
                    ++parts;
                    if (deeper()) {
                        return line;
                    }
                }
                break;
            case '=':
                if (key_context() && !in_header) {
                    value_depth = container_depth() + parts;
                    in_value = true;
                    parts = 0;
                }
                break;
            case '[':
            case '{':
                if (c == '[' && frames.empty() && !in_value && !in_header) {
                    in_header = true;
                    parts = 0;
                    i += text.substr(i, 2) == "[[" ? 2 : 1;
                    continue;
                }
                if (!in_header) {
                    const int base = frames.empty() || frames.back().close == '}'
                                         ? value_depth
                                         : frames.back().depth;
                    frames.push_back({c == '[' ? ']' : '}', c == '[' ? base + 1 : base});
                    if (frames.back().depth > kMaxNesting) {
                        return line;
                    }
                    in_value = c == '[';
                    parts = 0;
                }
                break;
            case ']':
            case '}':
                if (in_header && c == ']') {
                    table_depth = parts;
                    in_header = false;
                    parts = 0;
                    i += text.substr(i, 2) == "]]" ? 2 : 1;
                    continue;
                }
                if (!frames.empty() && frames.back().close == c) {
                    frames.pop_back();
                    in_value = true;  // the value that closed goes on to a ',' or the line's end
                    if (!frames.empty() && frames.back().close == '}') {
                        value_depth = frames.back().depth;
                    }
                }
                break;
            case ',':
                if (!frames.empty() && frames.back().close == '}') {
                    in_value = false;
                    parts = 0;
                }
                break;
            default:
                if (key_context()) {
                    parts = std::max(parts, 1);
                    if (deeper()) {
                        return line;
                    }
                }
        }
        ++i;
    }
    return 0;
}

// The chips' lines as intervals by their first line: [base, base + ngpio).
using ChipSpans = std::map<int64_t, int64_t>;

bool line_in_chips(const ChipSpans& chips, int64_t line) {
    auto after = chips.upper_bound(line);
    return after != chips.begin() && line < std::prev(after)->second;
}

// The chip whose lines overlap [base, end), or chips.end(): only the neighbours of base can.
ChipSpans::const_iterator overlapping_chip(const ChipSpans& chips, int64_t base, int64_t end) {
    auto after = chips.lower_bound(base);
    if (after != chips.end() && after->first < end) {
        return after;
    }
    if (after != chips.begin() && std::prev(after)->second > base) {
        return std::prev(after);
    }
    return chips.end();
}

// What the sections of one scenario share while it is read.
struct ScenarioReader {
    const toml::table& root;
    TableReader& top;
    Scenario& scenario;
    bool read_cost_given = false;  // [clock] value_read_cost_ns, else the models' default
    ChipSpans chips;
    std::map<int, std::string> modelled;  // each line with a model, and the model's name

    // Wires a model to its lines; false (failed at the key naming the line) when one of
    // them has a model already.
    bool claim(TableReader& r, const LineDevice& device, const std::string& kind) {
        for (int line : device.lines()) {
            auto [held, fresh] = modelled.emplace(line, kind);
            if (!fresh) {
                r.fail_at_line(line, "line " + std::to_string(line) + " has a model already ('" +
                                         held->second + "')");
                return false;
            }
        }
        return true;
    }
};

// [clock]: real or virtual time, and what reads cost.
bool parse_clock(ScenarioReader& in) {
    const toml::table& root = in.root;
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    if (const toml::table* clock = root.get_as<toml::table>("clock")) {
        TableReader r = top.child(*clock);
        s.clock_mode = r.text("mode", "real");
        if (s.clock_mode != "real" && s.clock_mode != "virtual") {
            r.fail(clock->get("mode"), "'mode' must be \"real\" or \"virtual\"");
        }
        s.read_step_ns = r.integer("read_step_ns", 1000, 0, 1000000000);
        in.read_cost_given = r.has("value_read_cost_ns");
        s.value_read_cost_ns = r.integer("value_read_cost_ns", 0, 0, 1000000000);
        if (!r.finish()) {
            return false;
        }
    }
    top.known("clock");  // marks the key as known; its type was checked above
    return true;
}

// [[chip]]: the GPIO chips; one of 128 lines at base 0 when none is given.
bool parse_chips(ScenarioReader& in) {
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    for (const toml::table* entry : top.tables("chip")) {
        TableReader r = top.child(*entry);
        ChipDesc chip;
        chip.base = static_cast<int>(r.required_integer("base", 0, kMaxLine).value_or(0));
        chip.ngpio = static_cast<int>(r.required_integer("ngpio", 1, 65535).value_or(1));
        chip.label = r.text("label", "gpio-" + std::to_string(chip.base));
        for (int64_t line : r.integers("no_edge", 0, kMaxLine)) {
            if (line < chip.base || line >= chip.base + chip.ngpio) {
                r.fail(entry->get("no_edge"), "'no_edge' names line " + std::to_string(line) +
                                                  ", which is not on this chip");
            }
            chip.no_edge.insert(static_cast<int>(line));
        }
        if (!r.finish()) {
            return false;
        }
        auto other = overlapping_chip(in.chips, chip.base, chip.base + chip.ngpio);
        if (other != in.chips.end()) {
            r.fail(nullptr, "this chip's lines overlap those of the chip at base " +
                                std::to_string(other->first));
            return false;
        }
        in.chips.emplace(chip.base, chip.base + chip.ngpio);
        s.chips.push_back(chip);
    }
    if (!top.ok()) {
        return false;
    }
    add_default_chip(s);
    for (const ChipDesc& chip : s.chips) {
        in.chips.emplace(chip.base, chip.base + chip.ngpio);
    }
    return true;
}

// [[line]]: a line's state before the command starts, and its model.
bool parse_lines(ScenarioReader& in) {
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    std::set<int> seen_lines;
    const auto& line_builders = line_device_builders();
    for (const toml::table* entry : top.tables("line")) {
        TableReader r = top.child(*entry);
        LineDesc line;
        line.number = static_cast<int>(r.required_integer("number", 0, kMaxLine).value_or(0));
        if (!r.ok()) {
            return false;
        }
        if (!line_in_chips(in.chips, line.number)) {
            r.fail(entry->get("number"),
                   "line " + std::to_string(line.number) + " is on no chip of the board");
            return false;
        }
        if (!seen_lines.insert(line.number).second) {
            r.fail(entry->get("number"),
                   "line " + std::to_string(line.number) + " is described twice");
            return false;
        }
        line.exported = r.boolean("exported", false);
        line.direction = r.text("direction", "in");
        if (line.direction != "in" && line.direction != "out") {
            r.fail(entry->get("direction"), "'direction' must be \"in\" or \"out\"");
        }
        line.consumer = r.text("consumer", "");
        line.busy = r.boolean("busy", !line.consumer.empty());
        if (!line.busy && !line.consumer.empty()) {
            r.fail(entry->get("consumer"), "a line with a 'consumer' is busy");
        }
        line.active_low = r.boolean("active_low", false);
        line.name = r.text("name", "");
        // The kernel keeps a line's name in 32 bytes with its end.
        if (line.name.size() > 31) {
            r.fail(entry->get("name"), "a line's 'name' holds at most 31 bytes");
        }
        std::string model = r.text("model", "");
        if (!model.empty()) {
            auto builder = line_builders.find(model);
            if (builder == line_builders.end()) {
                r.fail(entry->get("model"), "no line model is called '" + cut_name(model) + "'");
                return false;
            }
            auto device = builder->second(r, line.number);
            if (device && !in.claim(r, *device, model)) {
                return false;
            }
            if (device) {
                s.line_devices.push_back(std::move(device));
                s.line_device_kinds.push_back(model);
            }
        }
        if (!r.finish()) {
            return false;
        }
        s.lines.push_back(line);
    }
    return true;
}

// [i2c]: whether the adapter exists, its bus number, whether it speaks plain I2C or SMBus
// only, and how a missing device answers.
bool parse_i2c(ScenarioReader& in) {
    const toml::table& root = in.root;
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    if (const toml::table* i2c = root.get_as<toml::table>("i2c")) {
        TableReader r = top.child(*i2c);
        s.i2c_present = r.boolean("present", true);
        // i2c-dev's minors: the adapter numbers it makes a node for.
        constexpr int64_t kLastBus = (1 << 20) - 1;
        s.i2c_bus = static_cast<int>(r.integer("bus", 0, 0, kLastBus));
        std::string adapter = r.text("adapter", "i2c");
        if (adapter != "i2c" && adapter != "smbus") {
            r.fail(i2c->get("adapter"), "'adapter' must be \"i2c\" or \"smbus\"");
        }
        s.i2c_smbus_only = adapter == "smbus";
        s.i2c_nack_errno = r.errno_value("nack_errno", ENXIO);
        if (s.i2c_nack_errno != ENXIO && s.i2c_nack_errno != EREMOTEIO &&
            s.i2c_nack_errno != ENODEV) {
            r.fail(i2c->get("nack_errno"),
                   "'nack_errno' must be \"ENXIO\", \"EREMOTEIO\" or \"ENODEV\"");
        }
        if (!r.finish()) {
            return false;
        }
    } else {
        s.i2c_nack_errno = ENXIO;
    }
    top.known("i2c");
    return true;
}

// [[device]]: devices on the I2C bus, and line devices of several lines.
bool parse_devices(ScenarioReader& in) {
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    const auto& line_builders = line_device_builders();
    const auto& i2c_builders = i2c_device_builders();
    for (const toml::table* entry : top.tables("device")) {
        TableReader r = top.child(*entry);
        std::string type = r.text("type", "");
        if (type.empty()) {
            r.fail(nullptr, "a device needs a 'type'");
            return false;
        }
        if (auto builder = i2c_builders.find(type); builder != i2c_builders.end()) {
            I2cDeviceDesc desc;
            desc.driver_owned = r.boolean("driver_owned", false);
            desc.kind = type;
            desc.device = builder->second(r);
            if (type == "i2c-stub" && !s.i2c_smbus_only) {
                r.fail(entry->get("type"), "an i2c-stub chip needs [i2c] adapter = \"smbus\"");
                return false;
            }
            int fallback = desc.device ? desc.device->default_address() : -1;
            desc.address =
                static_cast<int>(fallback >= 0 && !r.has("address")
                                     ? fallback
                                     : r.required_integer("address", 0, 0x7f).value_or(0));
            if (!r.finish()) {
                return false;
            }
            for (const I2cDeviceDesc& other : s.i2c_devices) {
                if (other.address == desc.address) {
                    r.fail(entry->get("address"), "two devices at one address");
                    return false;
                }
            }
            s.i2c_devices.push_back(std::move(desc));
        } else if (auto line_builder = line_builders.find(type);
                   line_builder != line_builders.end()) {
            auto device = line_builder->second(r, -1);
            if (!r.finish()) {
                return false;
            }
            if (device) {
                for (int line : device->lines()) {
                    if (!line_in_chips(in.chips, line)) {
                        r.fail_at_line(
                            line, "line " + std::to_string(line) + " is on no chip of the board");
                        return false;
                    }
                }
                if (!in.claim(r, *device, type)) {
                    return false;
                }
                s.line_devices.push_back(std::move(device));
                s.line_device_kinds.push_back(type);
            }
        } else {
            r.fail(entry->get("type"), "no device model is called '" + cut_name(type) + "'");
            return false;
        }
    }

    // A device whose timing rests on the cost of a read brings its own default.
    if (!in.read_cost_given) {
        for (const auto& device : s.line_devices) {
            s.value_read_cost_ns = std::max(s.value_read_cost_ns, device->value_read_cost_ns());
        }
    }
    return true;
}

// [[fault]]: error numbers for operations on one file.
bool parse_faults(ScenarioReader& in) {
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    for (const toml::table* entry : top.tables("fault")) {
        TableReader r = top.child(*entry);
        FaultDesc fault;
        fault.path = r.text("path", "");
        if (fault.path.empty()) {
            r.fail(nullptr, "a fault needs a 'path'");
        }
        // A fault on another bus's node would never fire: the board serves one adapter.
        if (const int bus = s.served_i2c_bus();
            bus >= 0 && fault.path.starts_with("/dev/i2c-") && fault.path != i2c_node_path(bus)) {
            r.fail(entry->get("path"), "this fault's path is not the adapter's node, which is " +
                                           i2c_node_path(bus) +
                                           " ([i2c] bus = " + std::to_string(bus) + ")");
        }
        std::string op = r.text("op", "open");
        if (!parse_fault_op(op, fault.op)) {
            r.fail(entry->get("op"), "'op' must be \"open\", \"read\", \"write\" or \"ioctl\"");
        }
        fault.error = r.errno_value("errno", EIO);
        fault.skip = r.integer("skip", 0, 0, INT64_MAX);
        fault.count = r.integer("count", 0, 0, INT64_MAX);
        if (!r.finish()) {
            return false;
        }
        s.faults.push_back(fault);
    }
    return true;
}

// Whether what an event acts on is there: its line on a chip (with a model, for input to
// one), its device on the bus; else the problem, as the run would meet it.
bool event_target_exists(const ScenarioReader& in, const ControlCommand& command,
                         std::string& problem) {
    const auto number = static_cast<int>(command.number);
    switch (command.verb) {
        case ControlCommand::Verb::kLine:
            if (line_in_chips(in.chips, number) && in.modelled.count(number) != 0) {
                return true;
            }
            problem = line_in_chips(in.chips, number)
                          ? "line " + std::to_string(number) + " has no model"
                          : "line " + std::to_string(number) + " is on no chip of the board";
            return false;
        case ControlCommand::Verb::kI2c:
            for (const I2cDeviceDesc& device : in.scenario.i2c_devices) {
                if (device.address == number) {
                    return true;
                }
            }
            problem = "no device at address " + std::to_string(number);
            return false;
        case ControlCommand::Verb::kExport:
        case ControlCommand::Verb::kUnexport: {
            if (!line_in_chips(in.chips, command.number)) {
                problem = "line " + command.argument + " is on no chip of the board";
                return false;
            }
            return true;
        }
        default:
            return true;
    }
}

// [[event]]: control commands at board times.
bool parse_events(ScenarioReader& in) {
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    for (const toml::table* entry : top.tables("event")) {
        TableReader r = top.child(*entry);
        EventDesc event;
        event.at_ns = r.integer("at_us", 0, 0, INT64_MAX / 1000) * 1000;
        std::string action = r.text("action", "");
        int line = static_cast<int>(r.integer("line", -1, -1, kMaxLine));
        int address = static_cast<int>(r.integer("address", -1, -1, 0x7f));
        std::string command = r.text("command", "");
        static const std::set<std::string> kActions = {"unexport", "export", "control", "readonly",
                                                       "writable"};
        if (kActions.count(action) == 0) {
            r.fail(entry->get("action"),
                   "'action' must be one of unexport, export, control, "
                   "readonly, writable");
        } else if ((action == "unexport" || action == "export") && line < 0) {
            r.fail(nullptr, "an " + action + " event needs a 'line'");
        } else if (action == "control" && ((line < 0) == (address < 0) || command.empty())) {
            r.fail(nullptr, "a control event needs a 'command' and either 'line' or 'address'");
        }
        if (!r.finish()) {
            return false;
        }
        // The event as the control socket would take it.
        std::string text = action;
        if (action == "control") {
            text = (line >= 0 ? "line " + std::to_string(line) : "i2c " + std::to_string(address)) +
                   " " + command;
        } else if (action == "export" || action == "unexport") {
            text += " " + std::to_string(line);
        }
        std::string problem;
        if (!parse_control(text, event.command, problem)) {
            r.fail(entry->get("command"), problem);
            return false;
        }
        if (!event_target_exists(in, event.command, problem)) {
            r.fail(
                entry->get(event.command.verb == ControlCommand::Verb::kI2c ? "address" : "line"),
                problem);
            return false;
        }
        const toml::node* command_node = entry->get("command");
        event.source_line = static_cast<int>(
            (command_node != nullptr ? command_node->source() : entry->source()).begin.line);
        s.events.push_back(event);
    }
    return true;
}

// [permissions]: the write permission of the whole tree.
bool parse_permissions(ScenarioReader& in) {
    const toml::table& root = in.root;
    TableReader& top = in.top;
    Scenario& s = in.scenario;
    if (const toml::table* permissions = root.get_as<toml::table>("permissions")) {
        TableReader r = top.child(*permissions);
        s.readonly = r.boolean("readonly", false);
        if (!r.finish()) {
            return false;
        }
    }
    top.known("permissions");
    return true;
}

// [sysfs]: whether the kernel has sysfs GPIO at all.
bool parse_sysfs(ScenarioReader& in) {
    if (const toml::table* sysfs = in.root.get_as<toml::table>("sysfs")) {
        TableReader r = in.top.child(*sysfs);
        in.scenario.sysfs_gpio_present = r.boolean("gpio", true);
        if (!r.finish()) {
            return false;
        }
    }
    in.top.known("sysfs");
    return true;
}

// [debugfs]: whether /sys/kernel/debug/gpio can be read (root, with debugfs mounted).
bool parse_debugfs(ScenarioReader& in) {
    if (const toml::table* debugfs = in.root.get_as<toml::table>("debugfs")) {
        TableReader r = in.top.child(*debugfs);
        in.scenario.debugfs_gpio_present = r.boolean("gpio", false);
        if (!r.finish()) {
            return false;
        }
    }
    in.top.known("debugfs");
    return true;
}

// The sections in the order they are read: a line needs its chip, a device's lines theirs.
struct Section {
    const char* key;
    bool single;  // one table ([clock]), not an array of tables ([[chip]])
    bool (*parse)(ScenarioReader& in);
};

constexpr Section kSections[] = {
    {"clock", true, parse_clock},     {"chip", false, parse_chips},
    {"line", false, parse_lines},     {"i2c", true, parse_i2c},
    {"device", false, parse_devices}, {"fault", false, parse_faults},
    {"event", false, parse_events},   {"permissions", true, parse_permissions},
    {"sysfs", true, parse_sysfs},     {"debugfs", true, parse_debugfs},
};

bool parse_root(const toml::table& root, Scenario& s, ModelError& error) {
    TableReader top(root, error);
    for (const Section& section : kSections) {
        const toml::node* n = root.get(section.key);
        if (section.single && n != nullptr && !n->is_table()) {
            top.fail(n, std::string("'") + section.key + "' must be a table");
            return false;
        }
    }
    ScenarioReader in{root, top, s, false, {}, {}};
    for (const Section& section : kSections) {
        if (!section.parse(in) || !top.ok()) {
            return false;
        }
    }
    return top.finish();
}

// Whether the models take every control event's input: tried in the run's order, at each
// event's time, on the models of a second reading of the same file, so that an input a model
// refuses is found when the file is read rather than at the run's time.
bool control_events_taken(const toml::table& root, const Scenario& scenario, ModelError& error) {
    const bool any = std::any_of(scenario.events.begin(), scenario.events.end(), [](const auto& e) {
        return e.command.verb == ControlCommand::Verb::kLine ||
               e.command.verb == ControlCommand::Verb::kI2c;
    });
    Scenario trial;
    if (!any || !parse_root(root, trial, error)) {
        return true;
    }
    std::map<int, LineDevice*> line_models;
    for (const auto& device : trial.line_devices) {
        for (int line : device->lines()) {
            line_models[line] = device.get();
        }
    }
    std::vector<const EventDesc*> events;
    for (const EventDesc& event : trial.events) {
        events.push_back(&event);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const EventDesc* a, const EventDesc* b) { return a->at_ns < b->at_ns; });
    for (const EventDesc* event : events) {
        const ControlCommand& command = event->command;
        std::string problem;
        if (command.verb == ControlCommand::Verb::kLine) {
            auto found = line_models.find(static_cast<int>(command.number));
            if (found != line_models.end()) {
                problem = found->second->control(command.words, event->at_ns);
            }
        } else if (command.verb == ControlCommand::Verb::kI2c) {
            for (const I2cDeviceDesc& device : trial.i2c_devices) {
                if (device.address == command.number) {
                    problem = device.device->control(command.words, event->at_ns);
                }
            }
        }
        if (!problem.empty()) {
            error.line = event->source_line;
            error.message = "the model refuses '" + cut_name(command.words, 40) + "': " + problem;
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Scenario> parse_scenario(std::string_view text, const std::string& name,
                                         std::string& error) {
    uint32_t code_point = 0;
    if (int line = line_of_unsafe_character(text, code_point); line != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(code_point));
        error = name + ":" + std::to_string(line) + ": the character U+" + hex +
                " is not accepted in a scenario";
        return nullptr;
    }
    if (int line = line_of_deep_nesting(text); line != 0) {
        error = name + ":" + std::to_string(line) +
                ": keys, arrays and inline tables nest at most " + std::to_string(kMaxNesting) +
                " deep";
        return nullptr;
    }
    toml::parse_result parsed = toml::parse(text, std::string_view(name));
    if (!parsed) {
        const toml::parse_error& failure = parsed.error();
        error = name + ":" + std::to_string(failure.source().begin.line) + ": " +
                one_line(failure.description());
        return nullptr;
    }
    auto scenario = std::make_unique<Scenario>();
    ModelError model_error;
    if (!parse_root(parsed.table(), *scenario, model_error) ||
        !control_events_taken(parsed.table(), *scenario, model_error)) {
        error =
            name + ":" + std::to_string(model_error.line) + ": " + one_line(model_error.message);
        return nullptr;
    }
    return scenario;
}

std::unique_ptr<Scenario> load_scenario(const std::string& path, std::string& error) {
    // Without waiting at the open: a FIFO is refused as any file that is not a regular one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = path + ": cannot read the scenario: " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": cannot read the scenario: " +
                (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        ::close(fd);
        return nullptr;
    }
    // Read up to one byte past the cap, whatever the size said: the file may grow meanwhile.
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = path + ": cannot read the scenario: " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > kMaxScenarioBytes) {
            error = path + ": a scenario holds at most 16 MiB";
            ::close(fd);
            return nullptr;
        }
    }
    ::close(fd);
    return parse_scenario(text, path, error);
}

std::unique_ptr<Scenario> default_scenario() {
    auto scenario = std::make_unique<Scenario>();
    scenario->i2c_nack_errno = ENXIO;
    add_default_chip(*scenario);
    return scenario;
}

}  // namespace simboard
