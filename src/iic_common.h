// SPDX-License-Identifier: MIT
// Register transfers over a Linux i2c-dev adapter node.
#pragma once

// Opens the adapter node for reading and writing. Returns the descriptor, or -1.
int i2c_open(const char* path);

// Sends the register byte and count data bytes as one I2C write message. Returns 0 or -1.
int i2c_write_bytes(int fd, unsigned char reg, unsigned char* data, unsigned short count);

// Writes the register byte, then reads up to count bytes in a separate message. Returns 0, or
// -1 with errno set by the call that failed.
int i2c_read_bytes(int fd, unsigned char reg, unsigned char* data, unsigned short count);
