// SPDX-License-Identifier: MIT
#include "virtual_clock.h"

namespace simboard {

std::unique_ptr<VirtualClock> VirtualClock::create(int64_t /*read_step_ns*/,
                                                   const std::string& /*log_path*/,
                                                   std::string& error) {
    error = "the virtual clock is not available in this build";
    return nullptr;
}

}  // namespace simboard
