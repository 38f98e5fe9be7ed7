// SPDX-License-Identifier: MIT
// Line and device models: what an input line shows, and what an I2C device answers.
#pragma once

#include <linux/i2c.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simboard {

// A level change of a line at a board time, for the waveform dump.
struct Transition {
    int64_t t_ns;
    int line;
    int level;
};

// A device wired to one or more GPIO lines. The board asks it for the level of each of
// its lines when the program reads a value file, and tells it what the program drives.
class LineDevice {
  public:
    virtual ~LineDevice() = default;
    // The lines this device drives or watches.
    virtual std::vector<int> lines() const = 0;
    // The level the line shows to a read of its value file at board time t.
    virtual int read(int line, int64_t t_ns) = 0;
    // The level the line would show at board time t, without the side effects of a read;
    // -1 when it cannot be told in advance.
    virtual int peek(int /*line*/, int64_t /*t_ns*/) { return -1; }
    // The program drove the line (output) or released it (input, level ignored).
    virtual void driven(int /*line*/, int64_t /*t_ns*/, bool /*output*/, int /*level*/) {}
    // Level changes the device made in (from, to], appended in time order.
    virtual void transitions(int64_t /*from_ns*/, int64_t /*to_ns*/,
                             std::vector<Transition>& /*out*/) {}
    // The board time of the first level change it makes by itself after `after_ns` (no
    // input, no read), or -1 when none is due; it changes nothing, so that the board can
    // wake pollers of an edge when it falls due.
    virtual int64_t next_change(int64_t /*after_ns*/) const { return -1; }
    // The board time by which an answer the device began is over (its last change), when
    // that lies after `after_ns`; else -1. Scripted changes are no answer.
    virtual int64_t answer_ends(int64_t /*after_ns*/) const { return -1; }
    // Input from a person or a test mid-run ("press", "level 1", "turn right 3", ...).
    // Returns an empty string when taken, else the reason it was refused.
    virtual std::string control(std::string_view command, int64_t t_ns) = 0;
    // The values a person may set, each by the words of its control command ("humidity":
    // 55 for "humidity 55"), as they stand now; empty for a model whose input is its level.
    virtual std::map<std::string, double> inputs() const { return {}; }
    // The board time a value read should cost for this device's timing to come out as on
    // a board, when the scenario sets none; -1 when any cost will do.
    virtual int64_t value_read_cost_ns() const { return -1; }
};

// A device on the I2C bus, addressed by 7-bit address.
class I2cDevice {
  public:
    virtual ~I2cDevice() = default;
    // One write message; returns the bytes taken, or -errno.
    virtual int write(const uint8_t* data, size_t size, int64_t t_ns) = 0;
    // One read message; returns the bytes served, or -errno.
    virtual int read(uint8_t* data, size_t size, int64_t t_ns) = 0;
    virtual std::string control(std::string_view command, int64_t t_ns) = 0;
    // One SMBus transaction that the device answers itself rather than as I2C messages
    // (SMBus adapters hand such devices the transaction, as i2c-stub takes it): 0 or -errno,
    // with `data` filled for a read. kNotNative: the device speaks I2C messages only.
    static constexpr int kNotNative = 1;
    virtual int smbus(uint8_t /*read_write*/, uint8_t /*command*/, uint32_t /*size*/,
                      i2c_smbus_data* /*data*/, int64_t /*t_ns*/) {
        return kNotNative;
    }
    // As for a line device: the values a person may set, by their control words.
    virtual std::map<std::string, double> inputs() const { return {}; }
    // The address a scenario may leave out for this kind of device; -1: it must give one.
    virtual int default_address() const { return -1; }
};

}  // namespace simboard
