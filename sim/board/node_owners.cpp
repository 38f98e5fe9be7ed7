// SPDX-License-Identifier: MIT
#include "node_owners.h"

#include <cerrno>

namespace simboard {

std::string NodeOwners::key(const Located& where, const GpioLines& gpio) {
    // A line's nodes are made anew at each export, with the kernel's owners and modes.
    const Line* line = where.of_line ? gpio.find(where.line) : nullptr;
    return line == nullptr ? where.path : where.path + "@" + std::to_string(line->generation);
}

void NodeOwners::apply(const Located& where, const GpioLines& gpio, struct stat* st) const {
    if (auto changed = owners_.find(key(where, gpio)); changed != owners_.end()) {
        st->st_mode = (st->st_mode & S_IFMT) | changed->second.mode;
        st->st_uid = changed->second.uid;
        st->st_gid = changed->second.gid;
    }
}

int NodeOwners::set(const Located& where, const GpioLines& gpio, const struct stat& st,
                    const mode_t* mode, const uid_t* uid, const gid_t* gid, uid_t caller,
                    LogEntry& entry) {
    // kernfs keeps what root sets; anyone else may only change the mode of a node they own.
    if (caller != 0 && (uid != nullptr || gid != nullptr || st.st_uid != caller)) {
        return entry.refuse(EPERM);
    }
    Owner owner{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    if (mode != nullptr) {
        owner.mode = *mode & 07777;
        entry.set("mode", owner.mode);
    }
    if (uid != nullptr) {
        owner.uid = *uid;
        entry.set("uid", owner.uid);
    }
    if (gid != nullptr) {
        owner.gid = *gid;
        entry.set("gid", owner.gid);
    }
    owners_[key(where, gpio)] = owner;
    return entry.taken(0);
}

}  // namespace simboard
