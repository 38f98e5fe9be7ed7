// SPDX-License-Identifier: MIT
// A scenario: the board, its line models and devices, faults, events and clock for a run.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control.h"
#include "models.h"

namespace simboard {

struct ChipDesc {
    int base = 0;
    int ngpio = 0;
    std::string label;
    std::set<int> no_edge;  // lines that cannot raise interrupts: no edge file
};

struct LineDesc {
    int number = 0;
    bool exported = false;  // exported before the command starts
    std::string direction;  // initial direction when exported: "in" or "out"
    bool busy = false;      // held by a kernel driver: export gives EBUSY
    std::string consumer;   // the name the holder of a busy line gave ("" when none)
    bool active_low = false;
    std::string name;  // the line's name as the chip gives it (line info), "" for none
};

struct I2cDeviceDesc {
    int address = 0;
    bool driver_owned = false;  // I2C_SLAVE gets EBUSY, I2C_SLAVE_FORCE goes through
    std::string kind;           // the model's name, as the scenario gave it
    std::unique_ptr<I2cDevice> device;
};

enum class FaultOp { kOpen, kRead, kWrite, kIoctl };

struct FaultDesc {
    std::string path;
    FaultOp op = FaultOp::kOpen;
    int error = 0;
    int64_t skip = 0;   // matching operations that succeed first
    int64_t count = 0;  // failures before it heals; 0 = never heals
};

// Something another process or a person does at a board time: a command of the control
// language, parsed when the scenario is read.
struct EventDesc {
    int64_t at_ns = 0;
    ControlCommand command;
    int source_line = 0;  // of the file, for a problem found once the whole file is read
};

struct Scenario {
    std::string clock_mode = "real";
    int64_t read_step_ns = 1000;
    int64_t value_read_cost_ns = 0;

    std::vector<ChipDesc> chips;
    std::vector<LineDesc> lines;
    std::vector<std::unique_ptr<LineDevice>> line_devices;
    std::vector<std::string> line_device_kinds;  // the model name of each, in the same order

    bool sysfs_gpio_present = true;     // false: no /sys/class/gpio, as a kernel without sysfs GPIO
    bool debugfs_gpio_present = false;  // true: /sys/kernel/debug/gpio can be read, as by root

    bool i2c_present = true;
    int i2c_bus = 0;              // the adapter's number: the board serves /dev/i2c-N
    bool i2c_smbus_only = false;  // an SMBus controller, as i2c-stub: no plain I2C transfers
    int i2c_nack_errno = 0;
    std::vector<I2cDeviceDesc> i2c_devices;

    std::vector<FaultDesc> faults;
    std::vector<EventDesc> events;
    bool readonly = false;

    // The bus the board serves, or -1 where it has no adapter.
    int served_i2c_bus() const { return i2c_present ? i2c_bus : -1; }
};

// Parses TOML text; on failure returns nullptr and sets `error` to "NAME:LINE: problem".
std::unique_ptr<Scenario> parse_scenario(std::string_view text, const std::string& name,
                                         std::string& error);
// Reads and parses a file the same way.
std::unique_ptr<Scenario> load_scenario(const std::string& path, std::string& error);
// The board without a scenario file: one chip of 128 lines at base 0.
std::unique_ptr<Scenario> default_scenario();

}  // namespace simboard
