// SPDX-License-Identifier: MIT
// The module a gpio_demo command tests, as the command's own program lists it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace simboard {

// Runs the command's program with "--list --json" before the command's own arguments, so
// that its own option parser reads its -s and --lines, and returns the one device it lists:
// {"name", "kind", "active", "lines": [{"number", "role", "direction"}]}. Null when the
// program is not gpio_demo, names no single device, fails or takes longer than two seconds.
nlohmann::json listed_device(const std::vector<std::string>& command);

}  // namespace simboard
