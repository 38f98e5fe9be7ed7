// SPDX-License-Identifier: MIT
// Delays and the DHT12 single-wire humidity and temperature reader.
#pragma once

#include <cstdint>

// Sleeps once for the given milliseconds.
void delay(unsigned int ms);

// Returns at once for 0, busy-waits for 1-99 microseconds, sleeps once for 100 and more.
void delayMicroseconds(unsigned int us);

// Busy-waits on the clock for the given microseconds, whatever their number.
void delayMicrosecondsHard(unsigned int us);

extern "C" {
// Stores the GPIO line of the sensor's data pin for later reads.
void DHT12_init(uint8_t pin);

// The same for any line number, for kernels whose numbers pass 255 (a chip at base 512).
void DHT12_init_line(int line);

// Reads one frame. Returns 0 and fills both bytes; -1 on a time-out (also a data line held
// high for more than 100 polls within a bit) or a failed read of the data line; -2 on a
// checksum mismatch or an all-zero frame. Every failure is told on standard error in one
// line that names its cause (no answer, the frame broken off, a failed poll, the checksum
// with the frame, an all-zero frame), and a second one when the line's reads were too slow
// for the protocol. The bytes are left as they were unless the result is 0.
int DHT12_read(uint8_t* temperature, uint8_t* humidity);
}
