// SPDX-License-Identifier: MIT
// The modes and owners that chmod and chown gave nodes, as kernfs keeps a node's iattrs: root
// sets any node's, anyone else only the mode of a node they own; a line's nodes lose theirs
// when it is unexported, since its next export makes them anew.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "event_log.h"
#include "gpio_lines.h"
#include "sysfs_tree.h"

namespace simboard {

class NodeOwners {
  public:
    // Puts a node's changed mode and owners, if it has any, over what its kind shows.
    void apply(const Located& where, const GpioLines& gpio, struct stat* st) const;
    // chmod and chown of a node that stat shows as `st` (each argument nullptr when not
    // asked), logged in `entry`; 0 or -EPERM.
    int set(const Located& where, const GpioLines& gpio, const struct stat& st, const mode_t* mode,
            const uid_t* uid, const gid_t* gid, uid_t caller, LogEntry& entry);

  private:
    // The key of a node's changed mode and owners: a line's nodes die at its unexport.
    static std::string key(const Located& where, const GpioLines& gpio);

    struct Owner {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    std::map<std::string, Owner> owners_;
};

}  // namespace simboard
