// npm's i2c-bus on the board's adapter: its raw transfers (pread and pwrite at offset 0), sync
// and async, to the PCF8591 at 0x48, and its SMBus calls to a register file at 0x50. Prints one
// line a call. The bus is the first argument, 0 without one.
'use strict';
const i2c = require('i2c-bus');

const hex = (bytes) => Array.from(bytes, (b) => '0x' + b.toString(16).padStart(2, '0')).join(' ');

async function main() {
  const bus = await i2c.openPromisified(Number(process.argv[2] || 0));
  // The control byte selects AIN1; each read's first byte is the conversion before it.
  const control = await bus.i2cWrite(0x48, 1, Buffer.from([0x41]));
  console.log('i2cWrite', control.bytesWritten);
  const samples = await bus.i2cRead(0x48, 3, Buffer.alloc(3));
  console.log('i2cRead', samples.bytesRead, hex(samples.buffer));

  const sync = bus.bus();
  console.log('i2cWriteSync', sync.i2cWriteSync(0x48, 1, Buffer.from([0x42])));
  const buffer = Buffer.alloc(2);
  console.log('i2cReadSync', sync.i2cReadSync(0x48, 2, buffer), hex(buffer));

  await bus.writeByte(0x50, 0x10, 0xab);
  console.log('readByte', hex([await bus.readByte(0x50, 0x10)]));
  await bus.writeWord(0x50, 0x20, 0x1234);
  console.log('readWord', (await bus.readWord(0x50, 0x20)).toString(16));
  await bus.writeI2cBlock(0x50, 0x30, 3, Buffer.from([1, 2, 3]));
  const block = await bus.readI2cBlock(0x50, 0x30, 3, Buffer.alloc(3));
  console.log('readI2cBlock', block.bytesRead, hex(block.buffer));
  await bus.sendByte(0x50, 0x10);
  console.log('receiveByte', hex([await bus.receiveByte(0x50)]));
  console.log('scan', hex(await bus.scan()));
  const funcs = await bus.i2cFuncs();
  console.log('i2cFuncs', funcs.i2c, funcs.smbusReadByte, funcs.smbusWriteI2cBlock);
  try {
    await bus.readByte(0x51, 0);
  } catch (err) {
    console.log('nobody at 0x51', err.code);
  }
  await bus.close();
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
