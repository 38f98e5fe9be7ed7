// SPDX-License-Identifier: MIT
#include "i2c_dev_ioctl.h"

#include <linux/i2c-dev.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "caller_memory.h"
#include "models.h"

namespace simboard {
namespace {

// Answers the pointer ioctls by copying the request out of the caller's memory, checking it,
// running it on the bus through a callback and copying the results back. Pointers inside a request
// belong to the calling process, so they are followed only through CallerMemory. An SMBus request
// goes first to the adapter's own callback when one is set; otherwise, or when that declines,
// smbus_emulated builds one or two I2cMessages for it. For both kinds of transfer the caller's
// buffers are written only after the transfer has succeeded. This constant bounds the length of
// one I2C_RDWR message.
constexpr size_t kMaxMessageBytes = 8192;

// Indexed by the transaction's size code, so the names must stay in the order of the I2C_SMBUS_
// values: 0 is QUICK, 8 is I2C_BLOCK_DATA. i2c_smbus_ioctl takes nullptr as "unknown size" and
// refuses the request.
const char* smbus_size_name(uint32_t size) {
    static constexpr std::array<const char*, 9> kNames = {
        "QUICK",         "BYTE",       "BYTE_DATA",        "WORD_DATA",
        "PROC_CALL",     "BLOCK_DATA", "I2C_BLOCK_BROKEN", "BLOCK_PROC_CALL",
        "I2C_BLOCK_DATA"};
    return size < kNames.size() ? kNames[size] : nullptr;
}

// CRC-8 with polynomial x^8 + x^2 + x + 1, as the SMBus packet error code.
uint8_t pec_of(uint8_t crc, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The bit shifted out at the top is folded back as 0x07, the polynomial without its
            // x^8 term. Starting from 0, the byte 0x01 reaches 0x80 after seven shifts, and the
            // eighth gives 0x07.
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

// The PEC of one message: its address byte (with the read bit), then its bytes.
uint8_t message_pec(uint8_t crc, const I2cMessage& message) {
    // I2C_M_RD is bit 0, so the flag itself serves as the read bit: address 0x50 gives 0xa0 for a
    // write and 0xa1 for a read.
    auto address = static_cast<uint8_t>((message.address << 1) | (message.flags & I2C_M_RD));
    crc = pec_of(crc, &address, 1);
    return pec_of(crc, message.data.data(), message.data.size());
}

// i2c_smbus_xfer_emulated: the transaction as one write, or a write and a read, on the bus.
int smbus_emulated(const I2cClient& client, uint8_t read_write, uint8_t command, uint32_t size,
                   i2c_smbus_data* data, const I2cTransfer& transfer) {
    uint16_t flags = client.tenbit ? I2C_M_TEN : 0;
    // A process call writes and then reads, whichever direction it was given.
    bool reading = read_write == I2C_SMBUS_READ || size == I2C_SMBUS_PROC_CALL ||
                   size == I2C_SMBUS_BLOCK_PROC_CALL;
    std::vector<I2cMessage> messages(reading ? 2 : 1);
    // The first message starts as a write of the command byte; the cases below add to it or turn
    // it into something else.
    messages[0] = {static_cast<uint16_t>(client.address), flags, {command}};
    if (reading) {
        messages[1] = {
            static_cast<uint16_t>(client.address), static_cast<uint16_t>(flags | I2C_M_RD), {}};
    }
    // The reference stays valid because messages is only ever shrunk after this, never grown.
    std::vector<uint8_t>& out = messages[0].data;
    switch (size) {
        case I2C_SMBUS_QUICK:
            // The read/write bit is the whole message.
            messages.resize(1);
            messages[0].data.clear();
            messages[0].flags = static_cast<uint16_t>(flags | (reading ? I2C_M_RD : 0));
            break;
        // A byte write sends the command itself as its only byte. A byte read needs no command, so
        // the first message becomes the read and its one byte is reused as room for the answer.
        case I2C_SMBUS_BYTE:
            if (reading) {
                messages.resize(1);
                messages[0].flags = static_cast<uint16_t>(flags | I2C_M_RD);
            }
            break;
        case I2C_SMBUS_BYTE_DATA:
            if (reading) {
                messages[1].data.resize(1);
            } else {
                out.push_back(data->byte);
            }
            break;
        case I2C_SMBUS_WORD_DATA:
            if (reading) {
                messages[1].data.resize(2);
            } else {
                // Words travel low byte first: 0x1234 goes out as 0x34, then 0x12.
                out.push_back(static_cast<uint8_t>(data->word & 0xff));
                out.push_back(static_cast<uint8_t>(data->word >> 8));
            }
            break;
        case I2C_SMBUS_PROC_CALL:
            messages[1].data.resize(2);
            out.push_back(static_cast<uint8_t>(data->word & 0xff));
            out.push_back(static_cast<uint8_t>(data->word >> 8));
            break;
        case I2C_SMBUS_BLOCK_DATA:
            if (reading) {
                // The length of the block is known only once the device has sent its count.
                messages[1].flags |= I2C_M_RECV_LEN;
                messages[1].data.resize(1);  // the count byte; the bus adds the block
            } else {
                // The count comes from the caller, and block has no room for more than
                // I2C_SMBUS_BLOCK_MAX bytes after it, so a larger one would make the copy run past
                // the array.
                if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
                    return -EINVAL;
                }
                // The count goes on the wire too: a block of 3 bytes sends the command, the 3 and
                // the three bytes, five in all.
                out.insert(out.end(), data->block, data->block + data->block[0] + 1);
            }
            break;
        case I2C_SMBUS_BLOCK_PROC_CALL:
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
                return -EINVAL;
            }
            out.insert(out.end(), data->block, data->block + data->block[0] + 1);
            messages[1].flags |= I2C_M_RECV_LEN;
            messages[1].data.resize(1);
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
                return -EINVAL;
            }
            // Here the count only sets the length and is never sent, which is why a write copies
            // from block + 1.
            if (reading) {
                messages[1].data.resize(data->block[0]);
            } else {
                out.insert(out.end(), data->block + 1, data->block + 1 + data->block[0]);
            }
            break;
        default:
            return -EOPNOTSUPP;
    }

    // A quick transaction has no bytes to cover, and I2C block transfers carry no PEC.
    bool wants_pec = client.pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    uint8_t partial_pec = 0;
    if (wants_pec) {
        if ((messages[0].flags & I2C_M_RD) == 0) {
            if (messages.size() == 1) {
                messages[0].data.push_back(message_pec(0, messages[0]));
            } else {
                // Before a read, the write gets no PEC of its own. The device sends one at the end
                // that covers both messages, so the sum so far is kept as the starting value for
                // the check.
                partial_pec = message_pec(0, messages[0]);
            }
        }
        if ((messages.back().flags & I2C_M_RD) != 0) {
            messages.back().data.push_back(0);  // room for the device's PEC byte
        }
    }

    int status = transfer(messages);
    if (status < 0) {
        return status;
    }
    // A transfer that stopped part way is an error, so the code below can rely on each read having
    // been carried out.
    if (status != static_cast<int>(messages.size())) {
        return -EIO;
    }
    I2cMessage& last = messages.back();
    if (wants_pec && (last.flags & I2C_M_RD) != 0) {
        // The PEC byte is taken off before the sum is made, since it does not cover itself, and so
        // that the copies below see only data.
        uint8_t received = last.data.back();
        last.data.pop_back();
        if (received != message_pec(partial_pec, last)) {
            return -EBADMSG;
        }
    }
    if (!reading) {
        return 0;
    }
    switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = messages[0].data[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = messages[1].data[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = static_cast<uint16_t>(messages[1].data[0] | (messages[1].data[1] << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            // block[0] keeps the count the caller asked for; only the bytes after it are filled.
            std::memcpy(data->block + 1, messages[1].data.data(), messages[1].data.size());
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // This count comes from the device and decides how much is copied, so it must fit
            // block before the memcpy.
            if (messages[1].data[0] > I2C_SMBUS_BLOCK_MAX) {
                return -EPROTO;
            }
            std::memcpy(data->block, messages[1].data.data(), messages[1].data[0] + 1u);
            break;
        // A quick read arrives here with a null data pointer, so nothing may be stored.
        default:
            break;
    }
    return 0;
}

}  // namespace

int i2c_funcs_ioctl(CallerMemory& memory, uint64_t argument, unsigned long functionality) {
    return memory.write(argument, &functionality, sizeof(functionality));
}

// Works on its own copies: the request, then the headers, then each buffer. Success returns the
// number of messages, not 0.
int i2c_rdwr_ioctl(CallerMemory& memory, uint64_t argument, const I2cTransfer& transfer,
                   bool plain_i2c, LogFields& detail) {
    i2c_rdwr_ioctl_data request{};
    if (int rc = memory.read(argument, &request, sizeof(request)); rc < 0) {
        return rc;
    }
    // Set before the checks, so that a refused request still logs its count.
    detail.set("nmsgs", request.nmsgs);
    if (request.msgs == nullptr || request.nmsgs == 0 || request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        return -EINVAL;
    }
    std::vector<i2c_msg> headers(request.nmsgs);
    if (int rc = memory.read(reinterpret_cast<uintptr_t>(request.msgs), headers.data(),
                             headers.size() * sizeof(i2c_msg));
        rc < 0) {
        return rc;
    }
    // Tested only after the headers are read, so a bad msgs pointer gives its own error first.
    if (!plain_i2c) {
        return -EOPNOTSUPP;
    }
    std::vector<I2cMessage> messages(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        const i2c_msg& header = headers[i];
        if (header.len > kMaxMessageBytes) {
            return -EINVAL;
        }
        I2cMessage& message = messages[i];
        message.address = header.addr;
        message.flags = header.flags;
        message.data.resize(header.len);
        // Buffers of reads are copied in as well: an I2C_M_RECV_LEN read carries its extra byte
        // count there, and an unreadable buffer fails before anything reaches the bus.
        if (int rc = memory.read(reinterpret_cast<uintptr_t>(header.buf), message.data.data(),
                                 header.len);
            rc < 0) {
            return rc;
        }
        if ((header.flags & I2C_M_RECV_LEN) != 0) {
            // The buffer must hold the largest block after the extra bytes its first byte
            // counts (one for the count, one more for a PEC).
            if ((header.flags & I2C_M_RD) == 0 || header.len == 0 || message.data[0] < 1 ||
                header.len < message.data[0] + I2C_SMBUS_BLOCK_MAX) {
                return -EINVAL;
            }
            // Cut to the extra bytes alone, because the transfer adds the block. With a first byte
            // of 1, the caller's buffer must be at least 33 bytes and the message starts with 1.
            message.data.resize(message.data[0]);
        }
    }
    int result = transfer(messages);
    if (result < 0) {
        return result;
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        if ((messages[i].flags & I2C_M_RD) == 0) {
            continue;
        }
        // The size is the message's, not the header's, so a block read writes back only what it
        // holds after the transfer.
        if (int rc = memory.write(reinterpret_cast<uintptr_t>(headers[i].buf),
                                  messages[i].data.data(), messages[i].data.size());
            rc < 0) {
            return rc;
        }
    }
    return result;
}

int i2c_smbus_ioctl(CallerMemory& memory, uint64_t argument, const I2cClient& client,
                    const I2cTransfer& transfer, const SmbusTransfer& smbus, LogFields& detail) {
    auto transaction = [&](uint8_t read_write, uint8_t command, uint32_t size,
                           i2c_smbus_data* data) {
        if (smbus) {
            // Any answer but kNotNative is final, errors included; only that one falls through to
            // the emulation.
            if (int rc = smbus(read_write, command, size, data); rc != I2cDevice::kNotNative) {
                return rc;
            }
        }
        return smbus_emulated(client, read_write, command, size, data, transfer);
    };
    i2c_smbus_ioctl_data request{};
    if (int rc = memory.read(argument, &request, sizeof(request)); rc < 0) {
        return rc;
    }
    uint32_t size = request.size;
    const char* size_name = smbus_size_name(size);
    detail.set("read_write", request.read_write);
    detail.set("command", request.command);
    detail.set("size", size_name != nullptr ? LogValue(size_name) : LogValue(size));
    if (size_name == nullptr ||
        (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE)) {
        return -EINVAL;
    }
    // These two carry no data, so the pointer is not even looked at.
    if (size == I2C_SMBUS_QUICK ||
        (size == I2C_SMBUS_BYTE && request.read_write == I2C_SMBUS_WRITE)) {
        return transaction(request.read_write, request.command, size, nullptr);
    }
    if (request.data == nullptr) {
        return -EINVAL;
    }
    // Only the member in use is copied, so a caller that passes a single byte needs no room for a
    // whole block.
    size_t data_size = sizeof(i2c_smbus_data::block);
    if (size == I2C_SMBUS_BYTE_DATA || size == I2C_SMBUS_BYTE) {
        data_size = sizeof(i2c_smbus_data::byte);
    } else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL) {
        data_size = sizeof(i2c_smbus_data::word);
    }
    auto data_address = reinterpret_cast<uintptr_t>(request.data);
    i2c_smbus_data data{};
    // An I2C block read also copies data in, because block[0] holds the length wanted.
    bool data_in = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                   size == I2C_SMBUS_I2C_BLOCK_DATA || request.read_write == I2C_SMBUS_WRITE;
    if (data_in) {
        if (int rc = memory.read(data_address, &data, data_size); rc < 0) {
            return rc;
        }
    }
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        // The old I2C block request, read as the new one: a read asks for a whole block.
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (request.read_write == I2C_SMBUS_READ) {
            // The caller's block was not copied in for this read, so the count is still 0 and
            // would ask for nothing.
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    int result = transaction(request.read_write, request.command, size, &data);
    bool data_out = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                    request.read_write == I2C_SMBUS_READ;
    // On failure the caller's data stays as it was.
    if (result == 0 && data_out) {
        if (int rc = memory.write(data_address, &data, data_size); rc < 0) {
            return rc;
        }
    }
    return result;
}

}  // namespace simboard
