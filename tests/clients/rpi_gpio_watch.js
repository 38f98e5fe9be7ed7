// rpi-gpio's `change` events for BCM line 17 of the board (its own epoll watch and a read of
// the value after each): prints "watching" once set up, then, after the wanted number of
// changes and a quiet spell, the value of every event.
'use strict';
const gpio = require('rpi-gpio');

const wanted = Number(process.argv[2]);
const quietMs = Number(process.argv[3] || 300);
const values = [];

function finish(status) {
  gpio.destroy(() => {
    console.log(values.join(' '));
    process.exit(status);
  });
}

gpio.on('change', (channel, value) => {
  values.push(value ? 1 : 0);
  if (values.length === wanted) {
    setTimeout(() => finish(0), quietMs);  // a change more in this spell would be spurious
  }
});
gpio.setMode(gpio.MODE_BCM);
gpio.setup(17, gpio.DIR_IN, gpio.EDGE_BOTH, (err) => {
  if (err) {
    console.error(err.message);
    process.exit(1);
  }
  console.log('watching');
});
setTimeout(() => finish(1), 20000);
