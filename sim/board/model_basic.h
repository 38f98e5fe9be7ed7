// SPDX-License-Identifier: MIT
// The basic models: a held level, a per-read sequence, a timed waveform, an I2C register file.
#pragma once

#include <memory>

#include "models.h"

namespace simboard {

class TableReader;

// Reads `level` and `pressed_level`.
std::unique_ptr<LineDevice> build_level(TableReader& table, int line);
// Reads `values` and `after` ("hold" or "repeat").
std::unique_ptr<LineDevice> build_sequence(TableReader& table, int line);
// Reads `initial`, `changes` and `repeat_us`.
std::unique_ptr<LineDevice> build_waveform(TableReader& table, int line);
// Reads `size` and `initial`.
std::unique_ptr<I2cDevice> build_registers(TableReader& table);

}  // namespace simboard
