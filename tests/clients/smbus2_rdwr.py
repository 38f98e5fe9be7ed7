# smbus2 on the board's adapter: i2c_rdwr to the PCF8591 at 0x48 (a control byte that selects
# AIN1, then a read of three samples after a repeated start), and its SMBus calls to a register
# file at 0x50. Prints one line a call. The bus is the first argument, 0 without one.
import errno
import sys

from smbus2 import SMBus, i2c_msg

with SMBus(int(sys.argv[1]) if len(sys.argv) > 1 else 0) as bus:
    write = i2c_msg.write(0x48, [0x41])
    read = i2c_msg.read(0x48, 3)
    bus.i2c_rdwr(write, read)
    print("i2c_rdwr", " ".join("0x%02x" % b for b in list(read)))
    bus.write_byte_data(0x50, 0x10, 0xAB)
    print("read_byte_data", hex(bus.read_byte_data(0x50, 0x10)))
    bus.write_word_data(0x50, 0x20, 0x1234)
    print("read_word_data", hex(bus.read_word_data(0x50, 0x20)))
    bus.write_i2c_block_data(0x50, 0x30, [1, 2, 3])
    print("read_i2c_block_data", bus.read_i2c_block_data(0x50, 0x30, 3))
    try:
        bus.read_byte(0x51)
    except OSError as error:
        print("nobody at 0x51", errno.errorcode[error.errno])
