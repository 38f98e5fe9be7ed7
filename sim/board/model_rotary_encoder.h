// SPDX-License-Identifier: MIT
// The rotary encoder model: "[[device]] type = \"rotary-encoder\"".
#pragma once

#include <cstdint>
#include <memory>

#include "models.h"

namespace simboard {

class TableReader;

inline constexpr int64_t kDefaultDetentUs = 80000;
// Four phases of at least a microsecond each; a minute per detent at most.
inline constexpr int64_t kMinDetentUs = 4;
inline constexpr int64_t kMaxDetentUs = 60000000;
inline constexpr int64_t kMaxDetents = 1000000;

std::unique_ptr<LineDevice> build_rotary_encoder(TableReader& table, int line);

}  // namespace simboard
