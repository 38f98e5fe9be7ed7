// SPDX-License-Identifier: MIT
// Register transfers over a Linux i2c-dev adapter node, and the temperature-text reader.
#pragma once

// Opens the adapter node for reading and writing. Returns the descriptor, or -1.
int i2c_open(const char* path);

// Sends the register byte and count data bytes as one I2C write message. Returns 0 or -1.
int i2c_write_bytes(int fd, unsigned char reg, unsigned char* data, unsigned short count);

// Writes the register byte, then reads up to count bytes in a separate message. Returns 0, or
// -1 with errno set by the call that failed.
int i2c_read_bytes(int fd, unsigned char reg, unsigned char* data, unsigned short count);

// Reads a "YES ... t=NNNNN" text from the descriptor and returns NNNNN / 100, rounded half
// away from zero, or -9998 (nothing read), -9997 (no "YES"), -9996 (no "t=").
// A digit run whose value exceeds 2147483647 reads as 2147483647, giving +-21474836.
int myAnalogRead(int fd);
