// SPDX-License-Identifier: MIT
// The I2C adapter behind /dev/i2c-0: the devices by address, and what i2c-dev answers to the
// read, write and ioctl calls of each open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event_log.h"
#include "scenario.h"

namespace simboard {

// What one open file of the adapter has set: the address it talks to.
struct I2cClient {
    int address = 0;
    bool tenbit = false;  // I2C_TENBIT: addresses up to 0x3ff, which no 7-bit device has
};

class I2cAdapter {
  public:
    I2cAdapter(std::vector<I2cDeviceDesc>& devices, int nack_errno)
        : devices_(devices), nack_errno_(nack_errno) {}

    // The device at a 7-bit address; nullptr when none answers there.
    I2cDeviceDesc* at(int address);
    const std::vector<I2cDeviceDesc>& devices() const { return devices_; }

    // One message each, logged; fault is what the fault table answered (0 or -errno).
    int read(const I2cClient& client, char* buffer, size_t size, int64_t now, int fault,
             LogEntry& entry);
    int write(const I2cClient& client, const char* buffer, size_t size, int64_t now, int fault,
              LogEntry& entry);
    int ioctl(I2cClient& client, unsigned int request, uint64_t argument, int fault,
              LogEntry& entry);

    // The log's name of an i2c-dev request; nullptr for one it does not know.
    static const char* request_name(unsigned int request);

  private:
    I2cDeviceDesc* addressed(const I2cClient& client);

    std::vector<I2cDeviceDesc>& devices_;
    int nack_errno_;
};

}  // namespace simboard
