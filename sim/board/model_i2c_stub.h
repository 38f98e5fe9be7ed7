// SPDX-License-Identifier: MIT
// A register chip as the kernel's i2c-stub keeps one: 256 sixteen-bit registers that the
// SMBus transactions reach directly, with no I2C messages behind them.
#pragma once

#include <memory>

#include "models.h"

namespace simboard {

class TableReader;

// Reads `address`; the chip has no other keys.
std::unique_ptr<I2cDevice> build_i2c_stub(TableReader& table);

}  // namespace simboard
