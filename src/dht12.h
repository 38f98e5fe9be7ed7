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

// Reads one frame. Returns 0 and fills both bytes; -1 on a time-out (also a data line held
// high for more than 100 polls within a bit) or a failed read of the data line ("poll
// failed, no frame" on standard error); -2 on a checksum mismatch or an all-zero frame
// ("all-zero frame, no measurement" on standard error). The bytes are left as they were
// unless the result is 0.
int DHT12_read(uint8_t* temperature, uint8_t* humidity);
}
