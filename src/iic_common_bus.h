// SPDX-License-Identifier: MIT
// The adapter nodes of module iic_common: a bus number as the command line gives it, its
// node /dev/i2c-N, and the nodes /dev holds.
#pragma once

// The highest adapter number i2c-dev gives a node (its minors, 0 to 2^20 - 1).
inline constexpr int kI2cBusLast = (1 << 20) - 1;

// The bus number that text gives: decimal digits, 0 to kI2cBusLast; -1 for anything else.
int i2c_bus_number(const char* text);

// The adapter node of a bus, "/dev/i2c-N", written into `path` (at least kI2cNodeSize).
inline constexpr int kI2cNodeSize = 24;
void i2c_node_path(int bus, char* path);

// The buses whose adapter nodes /dev holds, ascending, as "/dev/i2c-1, /dev/i2c-3" into
// `text` (cut at `size`); false when there is none.
bool i2c_nodes_present(char* text, int size);
