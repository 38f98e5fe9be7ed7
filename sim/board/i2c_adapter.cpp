// SPDX-License-Identifier: MIT
#include "i2c_adapter.h"

#include <linux/i2c-dev.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace simboard {
namespace {

constexpr int kI2cMaxMessage = 8192;

}  // namespace

I2cDeviceDesc* I2cAdapter::at(int address) {
    for (I2cDeviceDesc& device : devices_) {
        if (device.address == address) {
            return &device;
        }
    }
    return nullptr;
}

I2cDeviceDesc* I2cAdapter::addressed(const I2cClient& client) {
    return client.tenbit ? nullptr : at(client.address);
}

int I2cAdapter::read(const I2cClient& client, char* buffer, size_t size, int64_t now, int fault,
                     LogEntry& entry) {
    entry["op"] = "i2c_read";
    entry["addr"] = client.address;
    if (client.tenbit) {
        entry["tenbit"] = true;
    }
    entry["count"] = size;
    entry.fields().erase("path");
    if (fault < 0) {
        return entry.refuse(-fault);
    }
    size = std::min<size_t>(size, kI2cMaxMessage);
    I2cDeviceDesc* device = addressed(client);
    if (device == nullptr) {
        return entry.refuse(nack_errno_);
    }
    int got = device->device->read(reinterpret_cast<uint8_t*>(buffer), size, now);
    if (got < 0) {
        return entry.refuse(-got);
    }
    entry["data"] = std::vector<uint8_t>(buffer, buffer + got);
    return entry.taken(got);
}

int I2cAdapter::write(const I2cClient& client, const char* buffer, size_t size, int64_t now,
                      int fault, LogEntry& entry) {
    entry.fields() = {{"t_ns", now}, {"op", "i2c_write"}, {"addr", client.address}};
    if (client.tenbit) {
        entry["tenbit"] = true;
    }
    size = std::min<size_t>(size, kI2cMaxMessage);
    entry["data"] = std::vector<uint8_t>(buffer, buffer + size);
    if (fault < 0) {
        return entry.refuse(-fault);
    }
    I2cDeviceDesc* device = addressed(client);
    if (device == nullptr) {
        return entry.refuse(nack_errno_);
    }
    int taken = device->device->write(reinterpret_cast<const uint8_t*>(buffer), size, now);
    if (taken < 0) {
        return entry.refuse(-taken);
    }
    return entry.taken(taken);
}

int I2cAdapter::ioctl(I2cClient& client, unsigned int request, uint64_t argument, int fault,
                      LogEntry& entry) {
    const char* name = request_name(request);
    entry["request"] = name != nullptr ? nlohmann::json(name) : nlohmann::json(request);
    entry["arg"] = argument;
    if (fault < 0) {
        return entry.refuse(-fault);
    }
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            if (argument > (client.tenbit ? 0x3ffu : 0x7fu)) {
                return entry.refuse(EINVAL);
            }
            if (request == I2C_SLAVE && !client.tenbit) {
                const I2cDeviceDesc* device = at(static_cast<int>(argument));
                if (device != nullptr && device->driver_owned) {
                    return entry.refuse(EBUSY);
                }
            }
            client.address = static_cast<int>(argument);
            break;
        }
        case I2C_TIMEOUT:
        case I2C_RETRIES:
            if (argument > INT_MAX) {
                return entry.refuse(EINVAL);
            }
            break;
        case I2C_TENBIT:
            client.tenbit = argument != 0;
            break;
        case I2C_PEC:
            break;
        case I2C_FUNCS:
        case I2C_RDWR:
        case I2C_SMBUS:
            // These carry pointers, which a FUSE file cannot move.
            return entry.refuse(EOPNOTSUPP);
        default:
            return entry.refuse(ENOTTY);
    }
    return entry.taken(0);
}

const char* I2cAdapter::request_name(unsigned int request) {
    switch (request) {
        case I2C_RETRIES:
            return "I2C_RETRIES";
        case I2C_TIMEOUT:
            return "I2C_TIMEOUT";
        case I2C_SLAVE:
            return "I2C_SLAVE";
        case I2C_TENBIT:
            return "I2C_TENBIT";
        case I2C_FUNCS:
            return "I2C_FUNCS";
        case I2C_SLAVE_FORCE:
            return "I2C_SLAVE_FORCE";
        case I2C_RDWR:
            return "I2C_RDWR";
        case I2C_PEC:
            return "I2C_PEC";
        case I2C_SMBUS:
            return "I2C_SMBUS";
        default:
            return nullptr;
    }
}

}  // namespace simboard
