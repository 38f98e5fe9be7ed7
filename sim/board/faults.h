// SPDX-License-Identifier: MIT
// Fault injection: the scenario's error numbers for operations on chosen files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace simboard {

class FaultTable {
  public:
    explicit FaultTable(const std::vector<FaultDesc>& faults)
        : faults_(faults), seen_(faults.size(), 0) {}

    // Counts one operation on the file at its real path; -errno when a fault answers it, else 0.
    int check(const std::string& path, FaultOp op);

  private:
    const std::vector<FaultDesc>& faults_;
    std::vector<int64_t> seen_;
};

}  // namespace simboard
