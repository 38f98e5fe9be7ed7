// SPDX-License-Identifier: MIT
#include "model_i2c_stub.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <string>

namespace simboard {
namespace {

// drivers/i2c/i2c-stub.c's chip without banks: byte transactions use a register's low byte,
// word transactions the whole register, a byte read goes on from the pointer that the last
// byte transaction left, and SMBus blocks are kept apart, by command, once written.
class I2cStub final : public I2cDevice {
  public:
    // Plain I2C messages never reach it: it sits on an SMBus adapter (the scenario sees to it).
    int write(const uint8_t* /*data*/, size_t /*size*/, int64_t /*t_ns*/) override {
        return -EOPNOTSUPP;
    }
    int read(uint8_t* /*data*/, size_t /*size*/, int64_t /*t_ns*/) override { return -EOPNOTSUPP; }

    int smbus(uint8_t read_write, uint8_t command, uint32_t size, i2c_smbus_data* data,
              int64_t /*t_ns*/) override {
        const bool writing = read_write == I2C_SMBUS_WRITE;
        switch (size) {
            case I2C_SMBUS_QUICK:
                return 0;
            case I2C_SMBUS_BYTE:
                if (writing) {
                    pointer_ = command;
                } else {
                    data->byte = static_cast<uint8_t>(words_[pointer_++] & 0xff);
                }
                return 0;
            case I2C_SMBUS_BYTE_DATA:
                if (writing) {
                    words_[command] =
                        static_cast<uint16_t>((words_[command] & 0xff00) | data->byte);
                } else {
                    data->byte = static_cast<uint8_t>(words_[command] & 0xff);
                }
                pointer_ = static_cast<uint8_t>(command + 1);
                return 0;
            case I2C_SMBUS_WORD_DATA:
                if (writing) {
                    words_[command] = data->word;
                } else {
                    data->word = words_[command];
                }
                return 0;
            case I2C_SMBUS_I2C_BLOCK_DATA: {
                if (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX) {
                    return -EINVAL;
                }
                if (data->block[0] > 256 - command) {
                    data->block[0] = static_cast<uint8_t>(256 - command);
                }
                for (int i = 0; i < data->block[0]; ++i) {
                    uint16_t& word = words_[command + i];
                    if (writing) {
                        word = static_cast<uint16_t>((word & 0xff00) | data->block[1 + i]);
                    } else {
                        data->block[1 + i] = static_cast<uint8_t>(word & 0xff);
                    }
                }
                return 0;
            }
            case I2C_SMBUS_BLOCK_DATA: {
                auto found = blocks_.find(command);
                if (!writing) {
                    if (found == blocks_.end()) {
                        return -EOPNOTSUPP;  // a block read before any block write
                    }
                    data->block[0] = found->second.length;
                    std::copy_n(found->second.bytes.begin(), found->second.length, data->block + 1);
                    return 0;
                }
                uint8_t length = data->block[0];
                if (length == 0 || length > I2C_SMBUS_BLOCK_MAX) {
                    return -EINVAL;
                }
                Block& block = blocks_[command];
                // The longest write sets the length a read gives.
                block.length = std::max(block.length, length);
                std::copy_n(data->block + 1, length, block.bytes.begin());
                words_[command] = static_cast<uint16_t>((block.bytes[0] << 8) | block.length);
                return 0;
            }
            default:
                return -EOPNOTSUPP;
        }
    }

    std::string control(std::string_view command, int64_t /*t_ns*/) override {
        // "set REGISTER VALUE", the value a 16-bit word.
        unsigned reg = 0;
        unsigned value = 0;
        const char* end = command.data() + command.size();
        if (command.substr(0, 4) == "set ") {
            auto [p, ec] = std::from_chars(command.data() + 4, end, reg);
            if (ec == std::errc() && p < end && *p == ' ') {
                auto [q, ec2] = std::from_chars(p + 1, end, value);
                if (ec2 == std::errc() && q == end && reg < words_.size() && value <= 0xffff) {
                    words_[reg] = static_cast<uint16_t>(value);
                    return "";
                }
            }
        }
        return "an i2c-stub chip takes 'set REGISTER VALUE' (a register 0-255, a value 0-65535)";
    }

  private:
    struct Block {
        uint8_t length = 0;
        std::array<uint8_t, I2C_SMBUS_BLOCK_MAX> bytes{};
    };
    std::array<uint16_t, 256> words_{};
    uint8_t pointer_ = 0;
    std::map<uint8_t, Block> blocks_;
};

}  // namespace

std::unique_ptr<I2cDevice> build_i2c_stub(TableReader& /*table*/) {
    return std::make_unique<I2cStub>();
}

}  // namespace simboard
