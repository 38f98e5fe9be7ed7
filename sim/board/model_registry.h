// SPDX-License-Identifier: MIT
// The models a scenario can name, each with the builder that reads its table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "models.h"

namespace simboard {

class TableReader;

// Builders from a scenario table. A [[line]] model gets its line number; a [[device]]
// gets -1 and reads its own line keys. On a bad table they fail the reader and may
// return nullptr.
using LineDeviceBuilder = std::unique_ptr<LineDevice> (*)(TableReader& table, int line);
using I2cDeviceBuilder = std::unique_ptr<I2cDevice> (*)(TableReader& table);

// The models the scenario can name, by their "model" or "type" text.
const std::map<std::string, LineDeviceBuilder, std::less<>>& line_device_builders();
const std::map<std::string, I2cDeviceBuilder, std::less<>>& i2c_device_builders();

}  // namespace simboard
