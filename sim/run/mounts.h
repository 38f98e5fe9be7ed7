// SPDX-License-Identifier: MIT
// The run's private mount namespace and the board placed at the real paths inside it. The
// host's /sys and /dev are never touched.
#pragma once

#include <string>

namespace simboard {

class Board;
class FuseServer;

// Our own mount namespace: as root directly, else inside a user namespace of our own.
bool enter_namespace(std::string& error);

// Serves the board through server and puts it at /sys/class/gpio (or, for a board without
// sysfs GPIO, hides a host's /sys/class/gpio) and /sys/devices/platform/simboard (and
// /sys/class/i2c-dev and /dev/i2c-N when the board has an adapter on bus N, i2c_bus; -1 for
// none), by way of a staging area that exists in this namespace only, for as long as the
// mounts are made. The host's /sys/kernel/debug is covered by an empty directory, which holds
// the board's gpio file when with_debugfs_gpio. The first chardev_chips chips get their
// /dev/gpiochipN (sim/chardev answers them) with the sysfs entries libgpiod looks for.
bool mount_board(Board& board, FuseServer& server, bool with_sysfs_gpio, int i2c_bus,
                 bool with_debugfs_gpio, int chardev_chips, std::string& error);

}  // namespace simboard
