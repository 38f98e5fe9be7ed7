// SPDX-License-Identifier: MIT
#include "i2c_adapter.h"

#include <linux/i2c-dev.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "caller_memory.h"
#include "errno_names.h"

namespace simboard {
namespace {

// The most bytes that one read() or write() moves; a longer request is cut to this, not refused.
constexpr int kI2cMaxMessage = 8192;

}  // namespace

// Gives the first device with that address, or nullptr, which message() and smbus_transaction()
// turn into a NACK.
I2cDeviceDesc* I2cAdapter::at(int address) {
    for (I2cDeviceDesc& device : devices_) {
        if (device.address == address) {
            return &device;
        }
    }
    return nullptr;
}

// A negative `fault` is an errno to fail with before any device is touched. `buffer` needs room
// for `size` bytes or 8192, whichever is less.
int I2cAdapter::read(const I2cClient& client, char* buffer, size_t size, int64_t now, int fault,
                     EventLog& log) {
    // An SMBus-only controller cannot do plain transfers, so its EOPNOTSUPP comes before the
    // injected fault.
    if (fault < 0 || smbus_only_) {
        LogEntry entry(log, {{"t_ns", now}, {"op", "i2c_read"}, {"addr", client.address}});
        entry.set("count", size);
        return entry.refuse(smbus_only_ ? EOPNOTSUPP : -fault);
    }
    I2cMessage asked{static_cast<uint16_t>(client.address),
                     static_cast<uint16_t>(I2C_M_RD | (client.tenbit ? I2C_M_TEN : 0)),
                     std::vector<uint8_t>(std::min<size_t>(size, kI2cMaxMessage))};
    std::vector<LogFields> logged;
    int got = message(asked, false, now, logged);
    for (LogFields& m : logged) {
        m.set("count", size);  // what read() asked, beyond the message's 8192 bytes too
        log.write(m);
    }
    // Only the bytes the device gave are copied; after a short read the rest of `buffer` is
    // untouched.
    if (got > 0) {
        std::memcpy(buffer, asked.data.data(), static_cast<size_t>(got));
    }
    return got;
}

int I2cAdapter::write(const I2cClient& client, const char* buffer, size_t size, int64_t now,
                      int fault, EventLog& log) {
    // Cut before anything else, so a refused write also logs at most 8192 bytes. A write of 10000
    // is passed on as 8192, and the count returned tells the caller how much was taken.
    size = std::min<size_t>(size, kI2cMaxMessage);
    I2cMessage written{static_cast<uint16_t>(client.address),
                       static_cast<uint16_t>(client.tenbit ? I2C_M_TEN : 0),
                       std::vector<uint8_t>(buffer, buffer + size)};
    if (fault < 0 || smbus_only_) {
        LogEntry entry(log, {{"t_ns", now}, {"op", "i2c_write"}, {"addr", client.address}});
        entry.set("data", written.data);
        return entry.refuse(smbus_only_ ? EOPNOTSUPP : -fault);
    }
    std::vector<LogFields> logged;
    int taken = message(written, false, now, logged);
    for (const LogFields& m : logged) {
        log.write(m);
    }
    return taken;
}

// Carries one message to its device and gives the bytes moved or a negative errno. Either way it
// adds exactly one entry to `logged` and leaves writing it to the caller, which may first change
// it, as read() does, or hold it back, as ioctl() does.
int I2cAdapter::message(I2cMessage& message, bool restart, int64_t now,
                        std::vector<LogFields>& logged) {
    bool reading = (message.flags & I2C_M_RD) != 0;
    bool tenbit = (message.flags & I2C_M_TEN) != 0;
    LogFields entry{
        {"t_ns", now}, {"op", reading ? "i2c_read" : "i2c_write"}, {"addr", message.address}};
    if (tenbit) {
        entry.set("tenbit", true);
    }
    if (restart) {
        entry.set("restart", true);
    }
    if (reading) {
        entry.set("count", message.data.size());
    } else {
        entry.set("data", message.data);
    }
    // Takes a positive errno, so the negative results of a device are negated on the way in. The
    // entry keeps what was set so far, so a failed write still shows its data.
    auto refuse = [&](int error) {
        entry.set("errno", errno_name(error));
        logged.push_back(entry);
        return -error;
    };
    // No device answers a 10-bit address, even when its number equals that of a 7-bit one.
    I2cDeviceDesc* found = tenbit ? nullptr : at(message.address);
    if (found == nullptr) {
        return refuse(nack_errno_);
    }
    I2cDevice* device = found->device.get();
    if (!reading) {
        int taken = device->write(message.data.data(), message.data.size(), now);
        if (taken < 0) {
            return refuse(-taken);
        }
        logged.push_back(entry);
        return taken;
    }
    int got = 0;
    // `data` must already hold at least one byte, as the count is read into it. With one byte
    // counted by the caller and a count of 5, it grows to 6 and five more are read after the
    // first; with two counted (a PEC byte, say) it grows to 7 and six more are read.
    if ((message.flags & I2C_M_RECV_LEN) != 0) {
        // The first byte is the count of those that follow the bytes the caller counted.
        size_t extra = message.data.size();
        got = device->read(message.data.data(), 1, now);
        if (got < 0) {
            return refuse(-got);
        }
        // A device that gives no byte is treated as having sent 0xff, which is above the block
        // limit of 32 and so ends in EPROTO.
        uint8_t count = got == 1 ? message.data[0] : 0xff;
        if (count < 1 || count > I2C_SMBUS_BLOCK_MAX) {
            return refuse(EPROTO);
        }
        message.data.resize(extra + count);
        int more = device->read(message.data.data() + 1, message.data.size() - 1, now);
        if (more < 0) {
            return refuse(-more);
        }
        got += more;
        entry.set("count", message.data.size());
        entry.set("recv_len", true);
    } else {
        got = device->read(message.data.data(), message.data.size(), now);
        if (got < 0) {
            return refuse(-got);
        }
    }
    // Logs just the bytes the device gave, before transfer() fills up the rest.
    entry.set("data", std::vector<uint8_t>(message.data.begin(), message.data.begin() + got));
    logged.push_back(entry);
    return got;
}

// Runs the messages in order, all at the same board time, and stops at the first that fails; those
// before it have already reached their devices and are in `logged`. Success gives the number of
// messages, not of bytes, as I2C_RDWR does.
int I2cAdapter::transfer(std::vector<I2cMessage>& messages, int64_t now,
                         std::vector<LogFields>& logged) {
    for (size_t i = 0; i < messages.size(); ++i) {
        int rc = message(messages[i], i > 0, now, logged);
        if (rc < 0) {
            return rc;
        }
        // A read of 4 bytes that got 2 ends with two bytes of 0xff.
        if ((messages[i].flags & I2C_M_RD) != 0) {
            // The master clocks every byte it asked for; where no device drives the bus its
            // pull-up reads as ones.
            std::fill(messages[i].data.begin() + rc, messages[i].data.end(), 0xff);
        }
    }
    return static_cast<int>(messages.size());
}

// Hands the whole transaction to the device's own smbus() instead of building messages. For sizes
// other than the two process calls, kNotNative goes back to the caller unchanged.
int I2cAdapter::smbus_transaction(const I2cClient& client, uint8_t read_write, uint8_t command,
                                  uint32_t size, i2c_smbus_data* data, int64_t now) {
    I2cDeviceDesc* found = client.tenbit ? nullptr : at(client.address);
    if (found == nullptr) {
        return -nack_errno_;
    }
    int rc = found->device->smbus(read_write, command, size, data, now);
    if (rc == I2cDevice::kNotNative &&
        (size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL)) {
        return -EOPNOTSUPP;  // not among the controller's functions
    }
    return rc;
}

// The slave address, 10-bit and PEC settings are kept in `client`, so they hold for later calls
// with the same client. A negative `fault` refuses the request before any of them changes, but
// after the request and its argument are in the entry.
int I2cAdapter::ioctl(I2cClient& client, unsigned int request, uint64_t argument, pid_t caller,
                      int64_t now, int fault, LogEntry& entry, EventLog& log) {
    const char* name = request_name(request);
    entry.set("request", name != nullptr ? LogValue(name) : LogValue(request));
    entry.set("arg", argument);
    if (fault < 0) {
        return entry.refuse(-fault);
    }
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            // The limit follows the current mode, so I2C_TENBIT has to come first for an address
            // above 0x7f: 0x80 is EINVAL in 7-bit mode and accepted in 10-bit mode.
            if (argument > (client.tenbit ? 0x3ffu : 0x7fu)) {
                return entry.refuse(EINVAL);
            }
            // I2C_SLAVE_FORCE skips this test, which is how a program can take an address that a
            // kernel driver holds.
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
            // The argument is only checked for range; the value is not kept.
            if (argument > INT_MAX) {
                return entry.refuse(EINVAL);
            }
            break;
        case I2C_TENBIT:
            client.tenbit = argument != 0;
            break;
        case I2C_PEC:
            client.pec = argument != 0;
            break;
        case I2C_FUNCS:
        case I2C_RDWR:
        case I2C_SMBUS: {
            // The data behind the pointer is in the caller, where FUSE leaves it.
            CallerMemory memory(caller);
            // Collects the entries of the bus messages, which go to the log only after
            // entry.taken(), and also when the request failed.
            std::vector<LogFields> messages;
            I2cTransfer on_bus = [&](std::vector<I2cMessage>& sent) {
                return transfer(sent, now, messages);
            };
            // An SMBus controller ignores PEC, as i2c-stub does: it reports no such function.
            I2cClient wire = client;
            // Set only for an SMBus-only controller; otherwise it is passed on as constructed. PEC
            // is cleared in the copy `wire`, so the client's own setting survives.
            SmbusTransfer controller;
            if (smbus_only_) {
                wire.pec = false;
                controller = [&](uint8_t read_write, uint8_t command, uint32_t size,
                                 i2c_smbus_data* data) {
                    return smbus_transaction(wire, read_write, command, size, data, now);
                };
            }
            int rc = 0;
            if (request == I2C_FUNCS) {
                rc = i2c_funcs_ioctl(memory, argument,
                                     smbus_only_ ? kSmbusFunctionality : kI2cFunctionality);
            } else if (request == I2C_RDWR) {
                rc = i2c_rdwr_ioctl(memory, argument, on_bus, !smbus_only_, entry.fields());
            } else {
                rc = i2c_smbus_ioctl(memory, argument, wire, on_bus, controller, entry.fields());
            }
            if (rc < 0) {
                entry.set("errno", errno_name(-rc));
            }
            entry.taken(rc);
            for (const LogFields& m : messages) {
                log.write(m);
            }
            return rc;
        }
        default:
            return entry.refuse(ENOTTY);
    }
    return entry.taken(0);
}

// Gives the name for the log, or nullptr for an unknown request, which ioctl() then logs by number
// and refuses with ENOTTY.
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
