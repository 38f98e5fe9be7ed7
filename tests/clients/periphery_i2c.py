# python3-periphery's I2C on the board: one transfer to the PCF8591 at 0x48, a control byte
# that selects AIN1 and a read of three samples after a repeated start.
from periphery import I2C

i2c = I2C("/dev/i2c-0")
messages = [I2C.Message([0x41]), I2C.Message([0] * 3, read=True)]
i2c.transfer(0x48, messages)
print(" ".join("0x%02x" % b for b in messages[1].data))
i2c.close()
