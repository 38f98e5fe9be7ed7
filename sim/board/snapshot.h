// SPDX-License-Identifier: MIT
// The board as it stands at one instant, for the live view: each line a program or a model
// touched, and each I2C device, with what a person may set on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gpio_lines.h"
#include "i2c_adapter.h"
#include "waveforms.h"

namespace simboard {

// The board as it stands at one instant, for the live view.
struct BoardSnapshot {
    struct LineState {
        int number = 0;
        bool exported = false;
        bool output = false;
        int level = 0;
        std::string edge;
        bool active_low = false;
        std::string requested_by;  // the consumer of a character-device request holding it
        std::string model;         // the model's name; empty when nothing is wired to the line
        std::map<std::string, double> inputs;  // what a person may set, by control words
    };
    struct DeviceState {
        int address = 0;
        std::string model;
        std::map<std::string, double> inputs;
    };
    int64_t t_ns = 0;
    std::vector<LineState> lines;
    std::vector<DeviceState> i2c;
    int i2c_bus = -1;  // the adapter's bus (its node /dev/i2c-N); -1: no adapter
};

// The lines and devices as they stand at board time now.
BoardSnapshot snapshot_of(const GpioLines& gpio, const I2cAdapter& i2c,
                          const WaveformRecorder& waveforms, int64_t now);

}  // namespace simboard
