"use strict";
// The token came in the address; the server has traded it for a cookie, so it leaves the
// address bar and the history.
if (location.search) window.history.replaceState(null, "", location.pathname);
const $ = (id) => document.getElementById(id);
const lines = new Map();        // line -> {level, direction, model, exported}
const history = new Map();      // line -> [[t_ns, level], ...]
let boardTime = 0, device = "";
const windowNs = 5e9;

// The module wired for each device name: which outputs show as what.
const modules = {
  twocolor: [[79, "red"], [82, "green"]], littletwocolor: [[79, "red"], [82, "green"]],
  threecolor: [[79, "red"], [82, "green"], [81, "blue"]], threecolorsmd: [[79, "red"], [82, "green"], [81, "blue"]],
  sevencolor: [[79, "red"]], laseremit: [[79, "red"]], iremit: [[79, "red"]],
  relay: "relay", buzzer: "buzzer", passivebuzzer: "buzzer",
};
// Input modules: the signal line, and the indicator line of those that have one.
const indicators = new Set(["flame", "reed", "linearhall", "touch", "sound", "lightcup"]);

// Every text goes in as text: nothing the run says is ever read as markup.
function el(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "class") e.className = value; else e.setAttribute(name, value);
  }
  e.append(...children);
  return e;
}

function led(line, colour, caption) {
  return el("figure", {}, el("span", { class: `led big ${colour}`, "data-line": line, "data-testid": `led-${line}`, "data-level": "0" }),
    el("figcaption", {}, caption));
}

function control(command) {
  return fetch("/control", { method: "POST", body: command })
    .then((r) => r.text());
}

// Output and log reach the page faster than it can lay text out: both are kept here and
// drawn once per frame.
window.boardOutput = "";
const logLines = [];
let outputDirty = false, logDirty = false;
function addOutput(text) {
  window.boardOutput += text;
  outputDirty = true;
}

function addLog(entry) {
  logLines.push(JSON.stringify(entry));
  if (logLines.length > 400) logLines.splice(0, logLines.length - 300);
  logDirty = true;
}

function flushText() {
  if (outputDirty) {
    const out = $("output");
    out.textContent = window.boardOutput.slice(-20000);
    out.scrollTop = out.scrollHeight;
    outputDirty = false;
  }
  if (logDirty) {
    const log = $("log");
    log.textContent = logLines.slice(-200).join("\n");
    log.scrollTop = log.scrollHeight;
    logDirty = false;
  }
}

function record(line, t, level) {
  if (!history.has(line)) history.set(line, []);
  const h = history.get(line);
  if (h.length === 0 || h[h.length - 1][1] !== level) h.push([t, level]);
  while (h.length > 2 && h[1][0] < t - windowNs) h.shift();
}

function setLevel(line, level, t) {
  const known = lines.get(line) || {};
  if (known.level === level) return;
  known.level = level;
  lines.set(line, known);
  record(line, t, level);
  for (const el of document.querySelectorAll(`[data-line="${line}"]`)) el.dataset.level = String(level);
  if (line === 79 && modules[device] === "buzzer") beep(level);
  if (line === 79 && modules[device] === "relay") {
    const r = $("relay"); if (r) r.textContent = level ? "relay ON (click)" : "relay off";
  }
}

// Value writes and reads move the page at once, before the next state arrives.
function onLog(entry) {
  addLog(entry);
  if (entry.op === "write" && /\/gpio\d+\/value$/.test(entry.path || "") && !entry.errno) {
    const known = lines.get(entry.line) || {};
    known.seenWrite = true;
    lines.set(entry.line, known);
    setLevel(entry.line, /^\s*[-+]?0*\s*$/.test(entry.bytes) ? 0 : 1, entry.t_ns);
  } else if (entry.op === "read" && entry.level !== undefined) {
    setLevel(entry.line, entry.level, entry.t_ns);
  }
}

let audio = null, gain = null;
function beep(level) {
  if (!$("sound").checked) return;
  if (!audio) {
    audio = new AudioContext();
    const osc = audio.createOscillator();
    gain = audio.createGain(); gain.gain.value = 0;
    osc.frequency.value = 2300; osc.connect(gain).connect(audio.destination); osc.start();
  }
  gain.gain.setTargetAtTime(level ? 0.15 : 0, audio.currentTime, 0.002);
}

function drawModule() {
  const box = $("module");
  box.textContent = "";
  const kind = modules[device];
  const outputs = Array.isArray(kind) ? kind : [];
  for (const [line, colour] of outputs) box.append(led(line, colour, `${colour} · line ${line}`));
  if (kind === "relay") box.append(el("span", { class: "relay", id: "relay", "data-line": "79", "data-testid": "relay", "data-level": "0" }, "relay off"));
  if (kind === "buzzer") box.append(led(79, "red", 'buzzer · line 79 (tick "sound" to hear it)'));
  if (!box.children.length && device === "rotary") {
    for (const [line, name] of [[81, "clk"], [82, "dt"], [79, "switch"]]) box.append(led(line, "green", `${name} · line ${line}`));
  } else if (!box.children.length && device) {
    box.append(led(79, "green", `${device} signal · line 79`));
    if (indicators.has(device)) box.append(led(82, "red", "indicator · line 82"));
  }
}

function button(label, testid, down, up) {
  const b = document.createElement("button");
  b.textContent = label; b.dataset.testid = testid;
  if (up) {
    const release = () => { if (b.classList.contains("held")) { b.classList.remove("held"); up(); } };
    b.addEventListener("pointerdown", (e) => { e.preventDefault(); b.classList.add("held"); down(); });
    b.addEventListener("pointerup", release);
    b.addEventListener("pointerleave", release);
  } else {
    b.addEventListener("click", down);
  }
  return b;
}

function numberInput(label, value, send) {
  const wrap = document.createElement("label");
  wrap.textContent = label + " ";
  const i = document.createElement("input");
  i.type = "number"; i.value = value; i.step = "0.5";
  i.addEventListener("change", () => send(i.value));
  wrap.appendChild(i);
  return wrap;
}

let inputsDrawn = "";
function drawInputs(state) {
  const models = state.lines.filter((l) => l.model).map((l) => `${l.line}:${l.model}`).join(",") +
    "|" + state.i2c.map((d) => `${d.address}:${d.model}`).join(",");
  if (models === inputsDrawn) return;
  inputsDrawn = models;
  const box = $("inputs");
  box.textContent = "";
  const done = new Set();
  for (const l of state.lines) {
    if (!l.model || done.has(l.model + l.line)) continue;
    const row = document.createElement("div");
    row.style.margin = "6px 0";
    row.append(`line ${l.line} (${l.model}) `);
    if (l.model === "level") {
      row.append(button("hold", `hold-${l.line}`, () => control(`line ${l.line} press`), () => control(`line ${l.line} release`)));
      row.append(" ", button("set 0", `low-${l.line}`, () => control(`line ${l.line} level 0`)));
      row.append(" ", button("set 1", `high-${l.line}`, () => control(`line ${l.line} level 1`)));
    } else if (l.model === "rotary-encoder") {
      if (done.has("rotary")) continue;
      done.add("rotary");
      row.textContent = "knob ";
      // A slow detent (400 ms), so that every phase shows in several 10 ms polls even on a busy machine.
      row.append(button("⟲ left", "turn-left", () => control(`line ${l.line} turn left 1 400000`)));
      row.append(" ", button("right ⟳", "turn-right", () => control(`line ${l.line} turn right 1 400000`)));
      row.append(" ", button("push", "push", () => control(`line ${l.line} press`), () => control(`line ${l.line} release`)));
    } else if (l.model === "dht12") {
      row.append(numberInput("humidity %", 55, (v) => control(`line ${l.line} humidity ${v}`)));
      row.append(" ", numberInput("temperature °C", 23, (v) => control(`line ${l.line} temperature ${v}`)));
    } else {
      row.append("scripted by the scenario");
    }
    done.add(l.model + l.line);
    box.appendChild(row);
  }
  for (const d of state.i2c) {
    const row = document.createElement("div");
    row.append(`I2C 0x${d.address.toString(16)} (${d.model}) `);
    if (d.model === "pcf8591") {
      row.append(numberInput("thermistor on AIN0 °C", 25, (v) => control(`i2c ${d.address} ain0 thermistor ${v}`)));
    } else {
      row.append("scripted by the scenario");
    }
    box.appendChild(row);
  }
  if (!box.children.length) box.textContent = "no input models in this scenario";
}

function onState(state) {
  boardTime = state.t_ns;
  $("clock").textContent = `board time ${(state.t_ns / 1e9).toFixed(2)} s`;
  const body = $("lines");
  for (const l of state.lines) {
    const known = lines.get(l.line) || {};
    Object.assign(known, { direction: l.direction, model: l.model, exported: l.exported });
    lines.set(l.line, known);
    // Outputs follow the write events, which come in order; inputs follow the board.
    if (l.level >= 0 && (l.direction === "in" || !known.seenWrite)) setLevel(l.line, l.level, state.t_ns);
    let row = document.getElementById(`row-${l.line}`);
    if (!row) {
      row = el("tr", { id: `row-${l.line}` }, el("td", {}, `gpio${l.line}`),
        el("td", {}, el("span", { class: "led", "data-line": l.line, "data-testid": `level-${l.line}` })),
        el("td", { class: "dir" }), el("td", { class: "model" }));
      body.appendChild(row);
      row.querySelector(".led").dataset.level = String(known.level);
    }
    row.querySelector(".dir").textContent = l.exported ? l.direction : "not exported";
    row.querySelector(".model").textContent = l.model || "";
  }
  drawInputs(state);
}

function drawWaves() {
  flushText();
  const c = $("wave"), g = c.getContext("2d");
  const shown = [...history.keys()].sort((a, b) => a - b);
  c.height = Math.max(60, shown.length * 34 + 10);
  g.clearRect(0, 0, c.width, c.height);
  const x = (t) => 60 + (c.width - 70) * (1 - (boardTime - t) / windowNs);
  shown.forEach((line, i) => {
    const top = 10 + i * 34, high = top + 4, low = top + 24;
    g.fillStyle = "#7b8594"; g.font = "12px monospace"; g.fillText(`gpio${line}`, 4, top + 18);
    g.strokeStyle = "#5fd068"; g.beginPath();
    const h = history.get(line);
    let prev = null;
    for (const [t, level] of h) {
      const px = Math.max(60, x(t)), py = level ? high : low;
      if (prev === null) g.moveTo(px, py); else { g.lineTo(px, prev); g.lineTo(px, py); }
      prev = py;
    }
    if (prev !== null) g.lineTo(c.width - 10, prev);
    g.stroke();
  });
  requestAnimationFrame(drawWaves);
}

const events = new EventSource("/events");
events.addEventListener("hello", (e) => {
  const { command } = JSON.parse(e.data);
  $("command").textContent = [command[0].split("/").pop(), ...command.slice(1)].join(" ");
  const s = command.indexOf("-s");
  device = s >= 0 && s + 1 < command.length ? command[s + 1] : "";
  drawModule();
  $("status").textContent = "live";
});
// Every line's level changes, as the board recorded them: each piece restates the changes from
// its "from" time on.
window.boardWaves = new Map();
events.addEventListener("waves", (e) => {
  const piece = JSON.parse(e.data);
  for (const [line, changes] of Object.entries(piece.lines)) {
    const wave = window.boardWaves.get(Number(line)) || [];
    while (wave.length && wave[wave.length - 1][0] >= piece.from) wave.pop();
    wave.push(...changes);
    window.boardWaves.set(Number(line), wave);
  }
});
events.addEventListener("output", (e) => addOutput(JSON.parse(e.data)));
events.addEventListener("log", (e) => onLog(JSON.parse(e.data)));
events.addEventListener("state", (e) => onState(JSON.parse(e.data).board));
events.addEventListener("end", (e) => { $("status").textContent = `the command ended with status ${e.data}`; events.close(); });
events.onerror = () => { if ($("status").textContent === "live") $("status").textContent = "disconnected"; };
requestAnimationFrame(drawWaves);
