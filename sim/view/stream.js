"use strict";
// One event stream for every tab of a board in one browser: a browser opens at most six
// connections to a host, and each stream holds one, so each tab would hold one of them. The
// tabs share this worker, which follows the stream and hands each tab what came so far
// (folded as a tab keeps it), then everything as it comes.
const kinds = ["hello", "waves", "output", "log", "state", "end"];
const tabs = new Set();
let source = null;
let hello = null, state = null, end = null;
const waves = new Map();  // line -> [[t, level], ...], as the tabs fold the pieces
let wavesTo = 0;
const outputs = [], logs = [];
const keptLogs = 20000, keptOutputs = 4000;

// The waveforms so far as one piece from the start.
function wavesPiece() {
  return JSON.stringify({ from: -1, to: wavesTo, lines: Object.fromEntries(waves) });
}

function keep(kind, data) {
  if (kind === "hello") hello = data;
  else if (kind === "state") state = data;
  else if (kind === "end") end = data;
  else if (kind === "output") {
    outputs.push(data);
    if (outputs.length > keptOutputs) outputs.splice(0, outputs.length - keptOutputs);
  } else if (kind === "log") {
    logs.push(data);
    if (logs.length > keptLogs) logs.splice(0, logs.length - keptLogs);
  } else if (kind === "waves") {
    const piece = JSON.parse(data);
    for (const [line, changes] of Object.entries(piece.lines)) {
      const wave = waves.get(line) || [];
      while (wave.length && wave[wave.length - 1][0] >= piece.from) wave.pop();
      wave.push(...changes);
      waves.set(line, wave);
    }
    wavesTo = piece.to;
  }
}

function send(kind, data) {
  for (const tab of tabs) tab.postMessage({ kind, data });
}

function follow() {
  source = new EventSource("/events");
  for (const kind of kinds) {
    source.addEventListener(kind, (e) => {
      keep(kind, e.data);
      send(kind, e.data);
      if (kind === "end") source.close();
    });
  }
  source.onerror = () => {
    const closed = source.readyState === EventSource.CLOSED;
    send("error", closed ? "closed" : "retrying");
    if (closed) source = null;  // the next tab tries again
  };
}

self.onconnect = (e) => {
  const tab = e.ports[0];
  tabs.add(tab);
  tab.onmessage = (m) => { if (m.data === "bye") tabs.delete(tab); };
  const past = [];
  if (hello !== null) past.push({ kind: "hello", data: hello });
  if (waves.size) past.push({ kind: "waves", data: wavesPiece() });
  for (const data of outputs) past.push({ kind: "output", data });
  for (const data of logs) past.push({ kind: "log", data });
  if (state !== null) past.push({ kind: "state", data: state });
  if (end !== null) past.push({ kind: "end", data: end });
  for (const message of past) tab.postMessage(message);
  tab.start();
  if (!source) follow();
};
