// SPDX-License-Identifier: MIT
// The PCF8591 converter on the I2C bus: four analogue inputs behind a control byte.
#pragma once

#include <memory>

#include "models.h"

namespace simboard {

class TableReader;

// Reads `address` (default 0x48), `short_read` and the inputs `ain0` .. `ain3`.
std::unique_ptr<I2cDevice> build_pcf8591(TableReader& table);

// The code a 10 kOhm NTC (B = 3950) at this temperature gives below a 10 kOhm pull-up:
// round(255 * R / (R + 10000)).
int thermistor_code(double celsius);

}  // namespace simboard
