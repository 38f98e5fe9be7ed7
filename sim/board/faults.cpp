// SPDX-License-Identifier: MIT
#include "faults.h"

namespace simboard {

// Counts matching operations separately for each fault: with skip 2 and count 1 the third match
// fails; count 0 keeps failing. A fault that answers ends the scan, leaving later faults
// uncounted.
int FaultTable::check(const std::string& path, FaultOp op) {
    for (size_t i = 0; i < faults_.size(); ++i) {
        const FaultDesc& f = faults_[i];
        if (f.op != op || f.path != path) {
            continue;
        }
        int64_t seen = seen_[i]++;
        if (seen < f.skip) {
            continue;
        }
        if (f.count == 0 || seen < f.skip + f.count) {
            return -f.error;
        }
    }
    return 0;
}

}  // namespace simboard
