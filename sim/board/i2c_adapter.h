// SPDX-License-Identifier: MIT
// The I2C adapter behind /dev/i2c-N: the devices by address, and what i2c-dev answers to the
// read, write and ioctl calls of each open file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event_log.h"
#include "i2c_dev_ioctl.h"
#include "scenario.h"

namespace simboard {

class I2cAdapter {
  public:
    // smbus_only: an SMBus controller (as i2c-stub is), which refuses plain I2C transfers.
    I2cAdapter(std::vector<I2cDeviceDesc>& devices, int nack_errno, bool smbus_only)
        : devices_(devices), nack_errno_(nack_errno), smbus_only_(smbus_only) {}

    // The device at a 7-bit address; nullptr when none answers there.
    I2cDeviceDesc* at(int address);
    const std::vector<I2cDeviceDesc>& devices() const { return devices_; }

    // One message each, logged; fault is what the fault table answered (0 or -errno).
    int read(const I2cClient& client, char* buffer, size_t size, int64_t now, int fault,
             EventLog& log);
    int write(const I2cClient& client, const char* buffer, size_t size, int64_t now, int fault,
              EventLog& log);
    // entry holds the request's time, op and path; `caller` is the process that made the
    // request: pointer arguments point into it.
    int ioctl(I2cClient& client, unsigned int request, uint64_t argument, pid_t caller, int64_t now,
              int fault, LogEntry& entry, EventLog& log);

    // The log's name of an i2c-dev request; nullptr for one it does not know.
    static const char* request_name(unsigned int request);

  private:
    // One message on the bus; its log entry goes to logged.
    int message(I2cMessage& message, bool restart, int64_t now, std::vector<LogFields>& logged);
    // Messages with a repeated start between them; the count transferred, or -errno.
    int transfer(std::vector<I2cMessage>& messages, int64_t now, std::vector<LogFields>& logged);
    // One transaction of an SMBus controller: a device that takes SMBus itself answers it;
    // any other gets the emulation's messages (kNotNative).
    int smbus_transaction(const I2cClient& client, uint8_t read_write, uint8_t command,
                          uint32_t size, i2c_smbus_data* data, int64_t now);

    std::vector<I2cDeviceDesc>& devices_;
    int nack_errno_;
    bool smbus_only_;
};

}  // namespace simboard
