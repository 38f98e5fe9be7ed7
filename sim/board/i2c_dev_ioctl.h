// SPDX-License-Identifier: MIT
// The pointer ioctls of an i2c-dev node (I2C_FUNCS, I2C_RDWR, I2C_SMBUS) as
// drivers/i2c/i2c-dev.c and the kernel's SMBus emulation answer them: the same checks in the
// same order, the same error numbers, SMBus transactions made of I2C messages.
#pragma once

#include <linux/i2c.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "event_log.h"

namespace simboard {

class CallerMemory;

// One segment of an I2C transfer, as a struct i2c_msg gives it, with its bytes in hand.
struct I2cMessage {
    uint16_t address = 0;
    uint16_t flags = 0;         // I2C_M_RD, I2C_M_TEN, I2C_M_RECV_LEN
    std::vector<uint8_t> data;  // the bytes written, or room for the bytes read
};

// The adapter: puts the messages on the bus as one transfer, with a repeated start between
// them, fills the reads (an I2C_M_RECV_LEN read grows by the count its first byte gives) and
// returns the number of messages transferred, or -errno.
using I2cTransfer = std::function<int(std::vector<I2cMessage>& messages)>;

// What a descriptor selected: its address (I2C_SLAVE), ten-bit addressing and PEC.
struct I2cClient {
    int address = 0;
    bool tenbit = false;
    bool pec = false;
};

// What the board's adapter reports: plain I2C, with every SMBus transaction emulated on it
// (block reads included, since the adapter takes I2C_M_RECV_LEN).
inline constexpr unsigned long kI2cFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL_ALL;
// What an SMBus-only adapter reports, as i2c-stub does: no plain I2C, no PEC, no SMBus block
// transfers or process calls.
inline constexpr unsigned long kSmbusFunctionality =
    I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
    I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;

// An SMBus adapter's own transaction (read_write, command, size, data): 0 or -errno, or
// I2cDevice::kNotNative for one that goes on the bus as the emulation's I2C messages.
using SmbusTransfer =
    std::function<int(uint8_t read_write, uint8_t command, uint32_t size, i2c_smbus_data* data)>;

// Each returns what the ioctl returns (>= 0, or -errno). `detail` receives the request's
// fields as the board logs them.
// `smbus` set: the adapter is an SMBus controller, which takes each transaction whole and
// refuses plain I2C transfers (EOPNOTSUPP, after the checks i2c-dev makes before it asks).
int i2c_funcs_ioctl(CallerMemory& memory, uint64_t argument, unsigned long functionality);
int i2c_rdwr_ioctl(CallerMemory& memory, uint64_t argument, const I2cTransfer& transfer,
                   bool plain_i2c, LogFields& detail);
int i2c_smbus_ioctl(CallerMemory& memory, uint64_t argument, const I2cClient& client,
                    const I2cTransfer& transfer, const SmbusTransfer& smbus, LogFields& detail);

}  // namespace simboard
