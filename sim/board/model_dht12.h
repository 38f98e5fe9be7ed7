// SPDX-License-Identifier: MIT
// A DHT12 humidity and temperature sensor on one line, speaking the single-wire protocol.
#pragma once

#include <cstdint>
#include <memory>

#include "models.h"

namespace simboard {

class TableReader;

// Board time a value read costs in a scenario with a DHT12 that sets none: with the 6 us a
// 5 us busy-wait takes at the default clock read step, polls fall 8 us apart.
inline constexpr int64_t kDht12ValueReadCostNs = 2000;

// Reads `line` (default 79), `humidity`, `temperature` or `frame`, `checksum` and `mode`.
std::unique_ptr<LineDevice> build_dht12(TableReader& table, int line);

}  // namespace simboard
