// SPDX-License-Identifier: MIT
// The temperature-text reader of module iic_common: a one-wire style "YES ... t=" text.
#pragma once

// Reads a "YES ... t=NNNNN" text from the descriptor and returns NNNNN / 100, rounded half
// away from zero, or -9998 (nothing read), -9997 (no "YES"), -9996 (no "t=").
// A digit run whose value exceeds 2147483647 reads as 2147483647, giving +-21474836.
int myAnalogRead(int fd);
