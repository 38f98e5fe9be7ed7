// onoff's watch() on line 79 of the board: prints "watching" once the edge is armed, then,
// after the wanted number of edges and a quiet spell, the value of every callback.
'use strict';
const { Gpio } = require('onoff');

const wanted = Number(process.argv[2]);
const quietMs = Number(process.argv[3] || 300);
const line = new Gpio(79, 'in', 'both');
const values = [];

function finish(status) {
  line.unexport();
  console.log(values.join(' '));
  process.exit(status);
}

line.watch((err, value) => {
  if (err) {
    console.error(err.message);
    finish(1);
  }
  values.push(value);
  if (values.length === wanted) {
    setTimeout(() => finish(0), quietMs);  // an edge more in this spell would be spurious
  }
});
console.log('watching');
setTimeout(() => finish(1), 20000);
