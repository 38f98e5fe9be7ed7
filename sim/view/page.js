"use strict";
// The token came in the address; the server has traded it for a cookie, so it leaves the
// address bar and the history.
if (location.search) window.history.replaceState(null, "", location.pathname);
const $ = (id) => document.getElementById(id);

// ---- What is on the desk -------------------------------------------------------------------

// What the module is (its kind, its lines and their roles, the level at which an input
// module is active) comes from the program's own table, `gpio_demo --list --json` for the
// command's -s and --lines; the page only knows how each looks on the desk.
// Input modules: how a person makes them active, and the words for the two states.
// "momentary" holds while pressed; "toggle" stays.
const inputLooks = {
  pushbotton: { control: "button", on: "pushed", off: "released" },
  shock: { control: "momentary", label: "knock", on: "shaken", off: "still" },
  tap: { control: "momentary", label: "tap", on: "tapped", off: "still" },
  touch: { control: "momentary", label: "touch", on: "touched", off: "untouched" },
  sound: { control: "momentary", label: "clap", on: "sound", off: "quiet" },
  minireed: { control: "magnet", on: "magnet near", off: "no magnet" },
  reed: { control: "magnet", on: "magnet near", off: "no magnet" },
  hall: { control: "magnet", on: "magnet near", off: "no magnet" },
  analoghall: { control: "magnet", on: "magnet near", off: "no magnet" },
  linearhall: { control: "magnet", on: "magnet near", off: "no magnet" },
  tiltswitch: { control: "tilt", on: "tilted", off: "upright" },
  ballswitch: { control: "tilt", on: "tilted", off: "upright" },
  lightcup: { control: "tilt", on: "tilted", off: "upright" },
  flame: { control: "toggle", label: "flame", on: "flame seen", off: "no flame" },
  photoresistor: { control: "toggle", label: "light", on: "lit", off: "dark" },
  lightblock: { control: "toggle", label: "block the beam", on: "beam blocked", off: "beam clear" },
  track: { control: "toggle", label: "black line", on: "on the line", off: "off the line" },
  avoid: { control: "toggle", label: "obstacle", on: "obstacle ahead", off: "clear" },
};
const anyInputLooks = { control: "toggle", label: "signal", on: "active", off: "inactive" };
// Output modules: how each looks, and what each of its lines drives, in the table's order.
const outputLooks = {
  twocolor: { kind: "bicolour", drives: ["red", "green"] },
  littletwocolor: { kind: "bicolour", drives: ["red", "green"] },
  threecolor: { kind: "rgb", drives: ["red", "green", "blue"] },
  threecolorsmd: { kind: "rgb", drives: ["red", "green", "blue"] },
  sevencolor: { kind: "sevencolor", drives: ["flash"] },
  laseremit: { kind: "laser", drives: ["laser"] },
  iremit: { kind: "infrared", drives: ["infrared"] },
  relay: { kind: "relay", drives: ["coil"] },
  buzzer: { kind: "buzzer", drives: ["buzzer"] },
  passivebuzzer: { kind: "passivebuzzer", drives: ["buzzer"] },
};
const rotaryRoles = { switch: "sw", data: "dt", clock: "clk" };

const lines = new Map();  // line -> { level, direction, model, exported, seenWrite }
const roles = new Map();  // line -> its role on the module ("signal", "clk", "red", ...)
let device = "", state = null;
// The module as the program's table has it (null: the command tests no module), and the
// numbers of its lines in the table's order.
let module = null, wired = [];
const lineOf = (role) => module?.lines.find((l) => l.role === role)?.number;
let boardTime = 0, timeAt = 0, speed = 1, paused = false, stopping = false, running = true, virtualClock = false;

// Every text goes in as text: nothing the run says is ever read as markup.
function el(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "class") e.className = value;
    else if (name.startsWith("on")) e.addEventListener(name.slice(2), value);
    else e.setAttribute(name, value);
  }
  e.append(...children);
  return e;
}
const svgNs = "http://www.w3.org/2000/svg";
function svg(tag, attributes = {}, ...children) {
  const e = document.createElementNS(svgNs, tag);
  for (const [name, value] of Object.entries(attributes)) e.setAttribute(name, value);
  e.append(...children);
  return e;
}

// ---- Talking to the board ------------------------------------------------------------------

function notice(text) {
  const n = $("notice");
  n.textContent = text;
  n.hidden = !text;
  clearTimeout(notice.timer);
  if (text) notice.timer = setTimeout(() => { n.hidden = true; }, 8000);
}

async function post(path, command) {
  try {
    const reply = await fetch(path, { method: "POST", body: command });
    const text = (await reply.text()).trim();
    if (!reply.ok) notice(`${command}: ${text}`);
    return reply.ok;
  } catch (error) {
    notice(`${command}: the board does not answer (${error.message})`);
    return false;
  }
}
const control = (command) => post("/control", command);
const clock = (command) => post("/clock", command);

// ---- Module drawings -----------------------------------------------------------------------

function levelOf(line) {
  const known = lines.get(line);
  return known && known.level !== undefined ? known.level : -1;
}

// Each drawn piece names the lines it follows; `update` redraws it from their levels.
const pieces = [];
function piece(follows, node, update) {
  pieces.push({ follows, node, update });
  return node;
}
function redraw(line) {
  for (const p of pieces) if (p.follows.includes(line)) p.update(p.node);
}

// A small lamp for one line, as the channel legend and the indicator show it.
function lamp(line, colour, caption) {
  const dot = el("span", { class: `lamp ${colour}`, "data-line": line, "data-testid": `led-${line}`, "data-level": "0" });
  return piece([line], el("figure", { class: "lamp-box" }, dot, el("figcaption", {}, caption)),
    () => { dot.dataset.level = String(Math.max(0, levelOf(line))); });
}

function bulb(kind, channels, caption) {
  const glow = el("span", { class: `bulb ${kind}`, "data-testid": "bulb" });
  const lit = () => channels.map(([line]) => Math.max(0, levelOf(line)));
  const update = () => {
    const levels = lit();
    const on = levels.some((l) => l);
    glow.dataset.on = on ? "1" : "0";
    if (kind === "mixed") {
      const rgb = [0, 0, 0];
      channels.forEach(([, colour], i) => {
        const at = { red: 0, green: 1, blue: 2 }[colour];
        if (levels[i]) rgb[at] = 255;
      });
      glow.style.setProperty("--colour", on ? `rgb(${rgb.join(",")})` : "transparent");
    }
  };
  const box = el("figure", { class: "device" }, glow, el("figcaption", {}, caption));
  if (channels.length > 1) {
    box.append(el("div", { class: "legend" }, ...channels.map(([line, colour]) => lamp(line, colour, `${colour} · gpio${line}`))));
  }
  return piece(channels.map(([line]) => line), box, update);
}

function relayDrawing() {
  const arm = svg("line", { x1: 30, y1: 70, x2: 88, y2: 46, class: "arm" });
  const line = wired[0];
  const coil = el("span", { class: "lamp red", "data-line": line, "data-testid": "relay-coil", "data-level": "0" });
  const words = el("span", { class: "caption", "data-testid": "relay" }, "open");
  const drawing = svg("svg", { viewBox: "0 0 140 100", class: "relay-svg", role: "img", "aria-label": "relay contacts" },
    svg("rect", { x: 4, y: 8, width: 132, height: 86, rx: 8, class: "case" }),
    svg("circle", { cx: 30, cy: 70, r: 5, class: "pin" }), svg("text", { x: 18, y: 90 }, "COM"),
    svg("circle", { cx: 100, cy: 30, r: 5, class: "pin" }), svg("text", { x: 108, y: 34 }, "NO"),
    svg("circle", { cx: 100, cy: 70, r: 5, class: "pin" }), svg("text", { x: 108, y: 74 }, "NC"),
    arm);
  const box = el("figure", { class: "device" }, drawing,
    el("figcaption", {}, el("span", { class: "lamp-box" }, coil, ` coil · gpio${line} `), words));
  return piece([line], box, () => {
    const on = levelOf(line) === 1;
    coil.dataset.level = on ? "1" : "0";
    arm.setAttribute("y2", on ? 30 : 70);
    arm.setAttribute("x2", on ? 95 : 95);
    words.textContent = on ? "energised: COM–NO closed" : "released: COM–NC closed";
    box.dataset.on = on ? "1" : "0";
  });
}

function buzzerDrawing(passive) {
  const disc = el("span", { class: "buzzer", "data-testid": "buzzer", "data-on": "0" });
  const words = el("span", { class: "caption", "data-testid": "buzzer-tone" }, "silent");
  const line = wired[0];
  const box = el("figure", { class: "device" }, disc, el("figcaption", {}, `${passive ? "passive" : "active"} buzzer · gpio${line} `, words));
  return piece([line], box, () => {
    const tone = passive ? passiveTone() : (levelOf(line) === 1 ? 2300 : 0);
    disc.dataset.on = tone ? "1" : "0";
    words.textContent = tone ? (passive ? `≈ ${Math.round(tone)} Hz` : "sounding") : "silent";
    sound(tone);
  });
}

// The passive buzzer's tone: the rate of its line's last changes, in board time. It has
// stopped when the waveforms, complete up to the time the latest state says, hold no change
// for five of its half-periods (and 50 ms): the page learns of changes some 150 ms of real
// time late, which is seconds of board time at a high speed.
function passiveTone() {
  const wave = window.boardWaves.get(wired[0]) || [];
  if (wave.length < 4 || !running || !wavesTo) return 0;
  const last = wave.slice(-9);
  const span = last[last.length - 1][0] - last[0][0];
  if (span <= 0 || wavesTo - last[last.length - 1][0] > 5 * span / (last.length - 1) + 50e6) return 0;
  return (last.length - 1) / 2 / (span / 1e9);
}

let audio = null, oscillator = null, gain = null;
function sound(frequency) {
  if (!$("sound").checked) frequency = 0;
  if (!audio && !frequency) return;
  if (!audio) {
    audio = new AudioContext();
    oscillator = audio.createOscillator();
    gain = audio.createGain();
    gain.gain.value = 0;
    oscillator.connect(gain).connect(audio.destination);
    oscillator.start();
  }
  if (frequency) oscillator.frequency.setTargetAtTime(Math.min(frequency, 12000), audio.currentTime, 0.01);
  gain.gain.setTargetAtTime(frequency ? 0.12 : 0, audio.currentTime, 0.005);
}

// Takes a line over with a level: the model holds it from then on, scripted or not.
function setLine(line, level) {
  return control(`line ${line} level ${level}`);
}

// A control that holds while pressed, by pointer or by Space or Enter.
function holdable(node, down, up) {
  let held = false;
  const press = (e) => { e.preventDefault(); if (!held) { held = true; node.classList.add("held"); down(); } };
  const release = () => { if (held) { held = false; node.classList.remove("held"); up(); } };
  node.addEventListener("pointerdown", (e) => { node.setPointerCapture?.(e.pointerId); press(e); });
  node.addEventListener("pointerup", release);
  node.addEventListener("pointercancel", release);
  node.addEventListener("keydown", (e) => { if ((e.key === " " || e.key === "Enter") && !e.repeat) press(e); });
  node.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") release(); });
  node.addEventListener("blur", release);
  return node;
}

function inputDrawing(kind) {
  const looks = { ...(inputLooks[kind] || anyInputLooks), active: module.active };
  const line = lineOf("signal");
  const activeNow = () => levelOf(line) === looks.active;
  const words = el("span", { class: "caption", "data-testid": "input-state" });
  let node;
  if (looks.control === "button" || looks.control === "momentary") {
    const label = looks.control === "button" ? "push" : looks.label;
    node = holdable(el("button", { type: "button", class: `push ${looks.control}`, "data-testid": `hold-${line}`,
      "aria-label": `${label} (hold; Space or Enter)` }, el("span", { class: "cap" }), el("span", { class: "push-label" }, label)),
      () => setLine(line, looks.active), () => setLine(line, 1 - looks.active));
  } else {
    // A toggle: the magnet, the tilt, the flame or the obstacle is there or not.
    const label = looks.label || looks.on;
    node = el("button", { type: "button", role: "switch", class: `switch ${looks.control}`, "data-testid": `toggle-${line}`,
      "aria-checked": "false" }, el("span", { class: "icon", "aria-hidden": "true" }), el("span", {}, label));
    node.addEventListener("click", () => setLine(line, activeNow() ? 1 - looks.active : looks.active));
  }
  const box = el("figure", { class: `device input ${looks.control}` }, node,
    el("figcaption", {}, `${kind} · gpio${line} signal, active at ${looks.active} · `, words));
  const drawn = piece([line], box, () => {
    const on = activeNow();
    words.textContent = levelOf(line) < 0 ? "not read yet" : (on ? looks.on : looks.off);
    box.dataset.on = on ? "1" : "0";
    node.dataset.level = String(levelOf(line));
    if (node.getAttribute("role") === "switch") node.setAttribute("aria-checked", on ? "true" : "false");
  });
  const row = el("div", { class: "row" }, drawn);
  const indicator = lineOf("indicator");
  if (indicator !== undefined) row.append(lamp(indicator, "red", `indicator · gpio${indicator}`));
  return row;
}

// The knob: turned by dragging round it, by the wheel, or by the arrow keys when focused;
// Space or Enter presses it. It shows the detents the board's encoder has made.
const detentsPerTurn = 20;
let knobPosition = 0;
function knobDrawing() {
  const [sw, dt, clk] = ["switch", "data", "clock"].map(lineOf);
  const turn = (direction, count = 1) => control(`line ${clk} turn ${direction} ${count} 200000`);
  const ticks = [];
  for (let i = 0; i < detentsPerTurn; i++) {
    const a = (i / detentsPerTurn) * 2 * Math.PI;
    ticks.push(svg("line", { x1: 50 + 40 * Math.sin(a), y1: 50 - 40 * Math.cos(a), x2: 50 + 46 * Math.sin(a), y2: 50 - 46 * Math.cos(a), class: "tick" }));
  }
  const pointer = svg("line", { x1: 50, y1: 50, x2: 50, y2: 18, class: "pointer" });
  const face = svg("g", {}, svg("circle", { cx: 50, cy: 50, r: 34, class: "face" }), pointer);
  const knob = svg("svg", { viewBox: "0 0 100 100", class: "knob", tabindex: "0", role: "slider", "data-testid": "knob",
    "aria-label": "knob: arrow keys turn it, Space or Enter presses it", "aria-valuenow": "0" }, ...ticks, face);
  let dragAngle = null, dragRest = 0;
  const angle = (e) => {
    const r = knob.getBoundingClientRect();
    return Math.atan2(e.clientX - (r.left + r.width / 2), -(e.clientY - (r.top + r.height / 2)));
  };
  knob.addEventListener("pointerdown", (e) => { knob.setPointerCapture(e.pointerId); dragAngle = angle(e); dragRest = 0; });
  knob.addEventListener("pointermove", (e) => {
    if (dragAngle === null) return;
    const now = angle(e);
    let delta = now - dragAngle;
    if (delta > Math.PI) delta -= 2 * Math.PI;
    if (delta < -Math.PI) delta += 2 * Math.PI;
    dragAngle = now;
    dragRest += delta / (2 * Math.PI / detentsPerTurn);
    const whole = Math.trunc(dragRest);
    if (whole) { dragRest -= whole; turn(whole > 0 ? "right" : "left", Math.abs(whole)); }
  });
  knob.addEventListener("pointerup", () => { dragAngle = null; });
  knob.addEventListener("wheel", (e) => { e.preventDefault(); turn(e.deltaY < 0 ? "right" : "left"); }, { passive: false });
  knob.addEventListener("keydown", (e) => {
    if (e.key === "ArrowRight" || e.key === "ArrowUp") { e.preventDefault(); turn("right"); }
    if (e.key === "ArrowLeft" || e.key === "ArrowDown") { e.preventDefault(); turn("left"); }
  });
  let pressed = false;
  knob.addEventListener("keydown", (e) => {
    if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); pressed = true; control(`line ${clk} press`); }
  });
  knob.addEventListener("keyup", (e) => {
    if ((e.key === " " || e.key === "Enter") && pressed) { pressed = false; control(`line ${clk} release`); }
  });
  const words = el("span", { class: "caption", "data-testid": "knob-detents" }, "0 detents");
  const buttons = el("span", { class: "row" },
    el("button", { type: "button", "data-testid": "turn-left", onclick: () => turn("left") }, "⟲ left"),
    holdable(el("button", { type: "button", "data-testid": "push" }, "push"), () => control(`line ${clk} press`), () => control(`line ${clk} release`)),
    el("button", { type: "button", "data-testid": "turn-right", onclick: () => turn("right") }, "right ⟳"));
  const box = el("figure", { class: "device" }, knob, el("figcaption", {}, `rotary encoder · clk gpio${clk}, dt gpio${dt}, sw gpio${sw} · `, words), buttons);
  return piece([sw, clk, dt], box, () => {
    knobPosition = encoderPosition();
    face.setAttribute("transform", `rotate(${(knobPosition * 360) / detentsPerTurn} 50 50)`);
    knob.setAttribute("aria-valuenow", String(knobPosition));
    knob.dataset.pressed = levelOf(sw) === 0 ? "1" : "0";
    words.textContent = `${knobPosition} detents${levelOf(sw) === 0 ? ", pressed" : ""}`;
  });
}

// Detents from the encoder's clock and data waveforms: a quarter step at each change of
// either, its sign from the quadrature order.
function encoderPosition() {
  const clk = window.boardWaves.get(lineOf("clock")) || [], dt = window.boardWaves.get(lineOf("data")) || [];
  if (!clk.length || !dt.length) return 0;
  const changes = [...clk.map(([t, l]) => [t, 0, l]), ...dt.map(([t, l]) => [t, 1, l])].sort((a, b) => a[0] - b[0]);
  let c = clk[0][1], d = dt[0][1], steps = 0;
  const order = [0, 1, 3, 2];  // clk * 2 + dt, in the order a right turn goes through them
  for (const [, which, level] of changes) {
    const before = order.indexOf(c * 2 + d);
    if (which === 0) c = level; else d = level;
    const after = order.indexOf(c * 2 + d);
    const step = (after - before + 4) % 4;
    if (step === 1) steps += 1; else if (step === 3) steps -= 1;
  }
  return Math.trunc(steps / 4);
}

// ---- The DHT12's answers, read from its line's waveform ---------------------------------------

// The answers of each DHT12 line, as a logic analyser's decoder reads the board's levels: the
// host's start (low for a millisecond or more), the sensor's response low and high, then 40
// bits, each a low and a high of 27 us (0) or 70 us (1). { start, end, byteStarts, bytes, ... }
window.dht12Frames = new Map();
function decodeDht12(line, from) {
  const wave = window.boardWaves.get(line) || [];
  // Answers that end before the restated part stand; the rest is read again.
  const frames = (window.dht12Frames.get(line) || []).filter((f) => f.end < from - 50e6);
  const after = frames.length ? frames[frames.length - 1].end : -Infinity;
  for (let i = firstAtOrAfter(wave, Math.max(after, from - 200e6), (c) => c[0]); i + 1 < wave.length; i++) {
    if (wave[i][1] !== 0 || wave[i + 1][1] !== 1 || wave[i + 1][0] - wave[i][0] < 1e6) continue;
    const frame = dht12Frame(wave, i + 1);
    if (frame) { frames.push(frame); i = frame.last; }
  }
  window.dht12Frames.set(line, frames);
}
// The answer after the host lets the line go at wave[k], or null where the line says otherwise.
function dht12Frame(wave, k) {
  if (k + 83 >= wave.length) return null;
  const response = wave[k + 2][0] - wave[k + 1][0];
  if (wave[k + 1][1] !== 0 || wave[k + 2][1] !== 1 || response < 40e3 || response > 200e3) return null;
  const bytes = [0, 0, 0, 0, 0], byteStarts = [];
  for (let b = 0; b < 40; b++) {
    const low = wave[k + 3 + 2 * b], high = wave[k + 4 + 2 * b], next = wave[k + 5 + 2 * b];
    if (low[1] !== 0 || high[1] !== 1 || next[1] !== 0 || high[0] - low[0] > 200e3 || next[0] - high[0] > 200e3) return null;
    if (b % 8 === 0) byteStarts.push(low[0]);
    bytes[b >> 3] = (bytes[b >> 3] << 1) | (next[0] - high[0] > 48e3 ? 1 : 0);
  }
  const end = wave[k + 83][0];
  byteStarts.push(end);
  const tenths = (whole, fraction) => whole + (fraction & 0x7f) / 10;
  const temperature = (bytes[3] & 0x80 ? -1 : 1) * tenths(bytes[2], bytes[3]);
  const sum = (bytes[0] + bytes[1] + bytes[2] + bytes[3]) & 0xff;
  return { start: wave[k - 1][0], end, last: k + 83, byteStarts, bytes, humidity: tenths(bytes[0], bytes[1]),
    temperature, checksumGood: sum === bytes[4] };
}
const frameText = (f) => `${f.bytes.map(hex).join(" ")} · humidity ${f.humidity.toFixed(1)} % · temperature ` +
  `${f.temperature.toFixed(1)} °C · checksum ${hex(f.bytes[4])} ${f.checksumGood ? "good" : "wrong"}`;

// A DHT12 line's answers over its trace: each byte over its bits where they are wide enough,
// else the values at the answer's start where they fit before the next.
function drawDht12(g, line, start, end, x, top) {
  const frames = window.dht12Frames.get(line) || [];
  g.font = "10px ui-monospace, monospace";
  g.fillStyle = "#ffcc33";
  for (let i = firstAtOrAfter(frames, start - 10e6, (f) => f.end); i < frames.length && frames[i].start <= end; i++) {
    const f = frames[i];
    const spans = f.byteStarts.map(x);
    if (spans[1] - spans[0] > 22) {
      f.bytes.forEach((byte, b) => g.fillText(hex(byte), (spans[b] + spans[b + 1]) / 2 - 6, top + 2));
    } else {
      const text = `${f.humidity.toFixed(1)} % ${f.temperature.toFixed(1)} °C${f.checksumGood ? "" : " ✗"}`;
      const next = i + 1 < frames.length ? x(frames[i + 1].start) : Infinity;
      if (next - x(f.start) > g.measureText(text).width + 6) g.fillText(text, x(f.start) + 3, top + 2);
    }
  }
}

// A card for an I2C or single-wire sensor, with a slider for each value a person may set.
function sensorCard(title, target, inputs, ranges) {
  const card = el("figure", { class: "device card", "data-testid": `card-${title}` }, el("figcaption", {}, title));
  for (const [words, value] of Object.entries(inputs || {})) {
    const [min, max, step, unit] = ranges(words);
    const shown = el("output", { "data-testid": `value-${words.replace(/ /g, "-")}` }, `${value} ${unit}`);
    const slider = el("input", { type: "range", min, max, step, value, "aria-label": words, "data-testid": `slider-${words.replace(/ /g, "-")}` });
    slider.addEventListener("input", () => { shown.textContent = `${slider.value} ${unit}`; });
    cardValues.push({ slider, show: (v) => { slider.value = v; shown.textContent = `${v} ${unit}`; },
      read: (s) => valueIn(s, target, words) });
    slider.addEventListener("change", () => control(`${target} ${words} ${slider.value}`));
    card.append(el("label", { class: "slider" }, el("span", {}, words), slider, shown));
  }
  return card;
}
// The sliders of the cards, which follow the board's values while no one holds them.
const cardValues = [];
function valueIn(s, target, words) {
  const [kind, where] = target.split(" ");
  const found = kind === "line" ? s.lines.find((l) => String(l.line) === where)
    : s.i2c.find((d) => String(d.address) === where);
  return found && found.inputs ? found.inputs[words] : undefined;
}
const cardNotes = [];
function followCards() {
  for (const note of cardNotes) note();
  for (const card of cardValues) {
    const value = card.read(state);
    if (value !== undefined && document.activeElement !== card.slider && Number(card.slider.value) !== value) card.show(value);
  }
}
const sensorRanges = (words) => {
  if (words === "humidity") return [0, 100, 0.5, "%"];
  if (words === "temperature" || words.endsWith("thermistor")) return [-20, 80, 0.5, "°C"];
  return [0, 255, 1, ""];
};

let drawnFor = "";
function drawModule() {
  if (!state) return;
  const models = state.lines.filter((l) => l.model).map((l) => `${l.line}:${l.model}`).join(",") + "|" +
    state.i2c.map((d) => `${d.address}:${d.model}`).join(",");
  const key = `${device}|${models}`;
  if (key === drawnFor) { followCards(); return; }
  drawnFor = key;
  pieces.length = 0;
  cardValues.length = 0;
  cardNotes.length = 0;
  roles.clear();
  const box = $("module");
  box.textContent = "";
  const out = module?.kind === "output" ? outputLooks[device] : undefined;
  if (out) {
    const lines = wired.map((line, i) => [line, out.drives[i] || `line ${i + 1}`]);
    for (const [line, role] of lines) roles.set(line, role);
    if (out.kind === "bicolour" || out.kind === "rgb") box.append(bulb("mixed", lines, out.kind === "rgb" ? "RGB LED" : "two-colour LED"));
    else if (out.kind === "relay") box.append(relayDrawing());
    else if (out.kind === "buzzer" || out.kind === "passivebuzzer") box.append(buzzerDrawing(out.kind === "passivebuzzer"));
    else box.append(bulb(out.kind, lines, `${{ sevencolor: "seven-colour flashing LED", laser: "laser emitter", infrared: "infrared emitter" }[out.kind]} · gpio${wired[0]}${out.kind === "infrared" ? " (shown violet: the eye sees nothing)" : ""}`));
  } else if (module?.kind === "rotary") {
    for (const l of module.lines) roles.set(l.number, rotaryRoles[l.role] || l.role);
    box.append(knobDrawing());
  } else if (module?.kind === "input") {
    for (const l of module.lines) roles.set(l.number, l.role);
    box.append(inputDrawing(device));
  }
  // Whatever else the scenario wires: sensor cards, and a hand for any other input line.
  const others = $("inputs");
  others.textContent = "";
  for (const l of state.lines) {
    if (l.model === "dht12") {
      roles.set(l.line, "data");
      if (!window.dht12Frames.has(l.line)) decodeDht12(l.line, -Infinity);
      const card = sensorCard(`DHT12 · gpio${l.line}`, `line ${l.line}`, l.inputs, sensorRanges);
      const answer = el("p", { class: "answer", "data-testid": `dht12-answer-${l.line}` }, "no answer read yet");
      // What the product's reader makes of the answer, which the sliders may go beyond.
      const reader = el("p", { class: "reader", "data-testid": `dht12-reader-${l.line}` });
      card.append(answer, reader);
      const update = () => {
        const frames = window.dht12Frames.get(l.line) || [];
        const last = frames[frames.length - 1];
        if (last) answer.textContent = `last answer, at ${(last.start / 1e9).toFixed(3)} s: ${frameText(last)}`;
        const temperature = valueIn(state, `line ${l.line}`, "temperature");
        const below = temperature !== undefined && temperature < 0;
        reader.textContent = "The product's reader (DHT12_read) returns whole units and the temperature byte " +
          "unsigned: below 0 °C it prints the magnitude (at -5 °C it prints 5)." +
          (below ? ` At ${temperature} °C it prints ${Math.floor(-temperature)}.` : "");
        reader.dataset.warn = below ? "1" : "0";
      };
      cardNotes.push(update);
      others.append(piece([l.line], card, update));
    } else if (l.model && l.model !== "rotary-encoder" && !(module?.kind === "input" && l.line === lineOf("signal"))) {
      others.append(el("div", { class: "row" }, `gpio${l.line} (${l.model}): `,
        el("button", { type: "button", "data-testid": `low-${l.line}`, onclick: () => setLine(l.line, 0) }, "set 0"),
        el("button", { type: "button", "data-testid": `high-${l.line}`, onclick: () => setLine(l.line, 1) }, "set 1")));
    }
  }
  for (const d of state.i2c) {
    const title = `${d.model.toUpperCase()} · I2C 0x${d.address.toString(16)} on i2c-${state.i2c_bus}`;
    others.append(sensorCard(title, `i2c ${d.address}`, d.inputs, sensorRanges));
  }
  for (const p of pieces) p.update(p.node);
}

// ---- The board's state ---------------------------------------------------------------------

function estimatedTime() {
  if (!virtualClock || !running || paused || stopping) return boardTime;
  return boardTime + (performance.now() - timeAt) * 1e6 * speed;
}

function setLevel(line, level) {
  const known = lines.get(line) || {};
  if (known.level === level) return;
  known.level = level;
  lines.set(line, known);
  redraw(line);
  const row = document.getElementById(`row-${line}`);
  if (row) row.querySelector(".lamp").dataset.level = String(level);
}

let wavesTo = 0;  // the board time up to which the waveforms are complete
function onState(message) {
  state = message.board;
  wavesTo = message.waves_to;
  boardTime = state.t_ns;
  timeAt = performance.now();
  running = message.status === null;
  if (message.pace && message.pace.virtual) {
    virtualClock = true;
    speed = message.pace.speed;
    paused = message.pace.paused;
    stopping = message.pace.stopping;
    $("pace").hidden = !running || stopping;
    $("pause").textContent = paused ? "resume" : "pause";
    $("step").disabled = !paused;
    if (document.activeElement !== $("speed")) showSpeed(speed);
  }
  const achieved = message.pace?.achieved;
  const pace = stopping ? " · stopping: board time runs free" : (paused ? " · paused"
    : ` · ${speed}× asked${typeof achieved === "number" ? `, ${achieved}× achieved` : ""}`);
  paceNote(message.pace || {});
  $("clock").textContent = `board time ${(state.t_ns / 1e9).toFixed(2)} s${virtualClock ? pace : " · real time"}`;
  for (const l of state.lines) {
    const known = lines.get(l.line) || {};
    Object.assign(known, { direction: l.direction, model: l.model, exported: l.exported });
    lines.set(l.line, known);
    // Outputs follow the write events, which come in order; inputs follow the board.
    if (l.level >= 0 && (l.direction === "in" || !known.seenWrite)) setLevel(l.line, l.level);
  }
  drawModule();
  drawLines();
}

// The speed menu shows the speed set, one it does not list too (--view-speed 20).
function showSpeed(value) {
  const menu = $("speed");
  if (![...menu.options].some((o) => Number(o.value) === value)) {
    const option = el("option", { value: String(value) }, `${value}×`);
    const after = [...menu.options].find((o) => Number(o.value) > value);
    menu.insertBefore(option, after || null);
  }
  menu.value = [...menu.options].find((o) => Number(o.value) === value).value;
}

// Says when the program cannot keep the pace asked, and what helps: the served shell where
// its writes go through a shell, else a lower speed.
function paceNote(pace) {
  const note = $("pace-note");
  const behind = running && !paused && !stopping && pace.active && typeof pace.achieved === "number" &&
    pace.achieved < 0.9 * pace.speed;
  note.hidden = !behind;
  if (!behind) return;
  const help = pace.shell === "served"
    ? "this machine runs it no faster: choose a lower speed."
    : "a program that writes through the shell (gpio_demo does) spends a real millisecond or more on each " +
      "command: run simboard with --shell served (beside --clock virtual) to serve them in microseconds, " +
      "or choose a lower speed.";
  note.textContent = `The program cannot keep up with ${pace.speed}×: board time runs at ${pace.achieved}× of real time; ${help}`;
}

function drawLines() {
  const body = $("lines");
  for (const l of state.lines) {
    let row = document.getElementById(`row-${l.line}`);
    if (!row) {
      row = el("tr", { id: `row-${l.line}` }, el("td", {}, `gpio${l.line}`), el("td", { class: "role" }),
        el("td", {}, el("span", { class: "lamp green", "data-testid": `level-${l.line}` })),
        el("td", { class: "dir" }), el("td", { class: "model" }));
      body.appendChild(row);
      noteLine(l.line);
    }
    row.querySelector(".lamp").dataset.level = String(levelOf(l.line));
    row.querySelector(".role").textContent = roles.get(l.line) || "";
    row.querySelector(".dir").textContent = l.exported ? l.direction
      : l.requested_by !== undefined ? `${l.direction} (${l.requested_by || "?"})` : "not exported";
    row.querySelector(".model").textContent = l.model || "";
  }
}

// ---- Program output and event log ----------------------------------------------------------

window.boardOutput = "";
const logEntries = [];
let outputDirty = false, logDirty = false;

function noteLine(line) {
  const select = $("log-line");
  if ([...select.options].some((o) => o.value === String(line))) return;
  select.append(el("option", { value: String(line) }, `gpio${line}`));
}
function noteAddress(addr, tenbit) {
  const select = $("log-line");
  if ([...select.options].some((o) => o.value === `i2c:${addr}`)) return;
  select.append(el("option", { value: `i2c:${addr}` }, `I2C ${i2cAddress(addr, tenbit)}`));
}

// Bytes as an I2C analyser shows them: two hex digits each, the first 16 of a long message.
const hex = (n) => Number(n).toString(16).padStart(2, "0");
function bytesText(data, most = 16) {
  const list = data || [];
  const shown = list.slice(0, most).map(hex).join(" ");
  return list.length > most ? `${shown} …` : shown;
}
const i2cAddress = (addr, tenbit) => `0x${Number(addr).toString(16).padStart(tenbit ? 3 : 2, "0")}`;
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

// One I2C message: "write 1 byte: 40", "read 64 bytes: 80 80 …".
function transferText(entry) {
  const data = entry.data || [];
  let what;
  if (entry.op === "i2c_write") what = `write ${plural(data.length, "byte")}${data.length ? ": " : ""}${bytesText(data)}`;
  else {
    const count = entry.count ?? data.length;
    const asked = count === data.length || entry.errno ? plural(count, "byte") : `${data.length} of ${plural(count, "byte")}`;
    what = `read ${asked}${data.length ? ": " : ""}${bytesText(data)}`;
    if (entry.recv_len) what += " (the length from the device)";
  }
  if (entry.restart) what += ", after a repeated start";
  return what;
}

// An ioctl on the adapter: "ioctl I2C_SLAVE 0x48", "ioctl I2C_RDWR, 2 messages".
function ioctlText(entry) {
  let what = `ioctl ${entry.request}`;
  if (/^I2C_SLAVE/.test(entry.request)) what += ` ${i2cAddress(entry.arg, entry.arg > 0x7f)}`;
  else if (entry.request === "I2C_RDWR") what += `, ${plural(entry.nmsgs ?? 0, "message")}`;
  else if (entry.request === "I2C_SMBUS") what += ` ${entry.read_write === 1 ? "read" : "write"} ${entry.size} command 0x${hex(entry.command ?? 0)}`;
  else if (entry.arg !== undefined) what += ` ${entry.arg}`;
  return what;
}

// One operation as a person reads it: "12.340 s  gpio79  read 1".
function describe(entry) {
  const t = `${((entry.t_ns || 0) / 1e9).toFixed(3)} s`.padStart(11);
  const path = entry.path || "";
  let subject = entry.line !== undefined ? `gpio${entry.line}` : "";
  const file = path.split("/").pop();
  if (/^\/sys\/class\/gpio\/(export|unexport)$/.test(path)) subject = file;
  else if (entry.addr !== undefined) subject = `i2c ${i2cAddress(entry.addr, entry.tenbit)}`;
  else if (path.startsWith("/dev/i2c")) subject = file;
  else if (!subject && path) subject = path;
  let what = entry.op;
  const bytes = typeof entry.bytes === "string" ? entry.bytes.replace(/\n$/, "").replace(/\n/g, "⏎") : "";
  if (entry.op === "read") what = entry.level !== undefined ? `read ${entry.level}` : `read ${bytes}`;
  else if (entry.op === "write" && entry.level !== undefined) what = `write ${entry.level}`;
  else if (entry.op === "write") what = subject === `gpio${entry.line}` && file !== "value" ? `write ${file} ${bytes}` : `write ${bytes}`;
  else if (entry.op === "request") what = `request ${entry.consumer || ""}: ${entry.config}`;
  else if (entry.op === "open") what = `open ${file} ${entry.flags || ""}`;
  else if (entry.op === "sleep") what = `${entry.fn || "sleep"} ${(entry.ns / 1e6).toFixed(3)} ms`;
  else if (entry.op === "event") what = `event: ${entry.action}`;
  else if (entry.op === "text") what = entry.text;
  else if (entry.op === "clock") what = `clock: ${entry.sleeps} sleeps`;
  else if (entry.op === "i2c_write" || entry.op === "i2c_read") what = transferText(entry);
  else if (entry.op === "ioctl") what = ioctlText(entry);
  if (entry.op === "read" && file !== "value" && entry.line !== undefined) what = `read ${file} ${bytes}`;
  if (entry.errno) what += `  → ${entry.errno}`;
  if (entry.error) what += `  → ${entry.error}`;
  return `${t}  ${subject.padEnd(9)}  ${what}`;
}

function addLog(entry) {
  const text = describe(entry);
  const where = entry.line !== undefined ? String(entry.line) : (entry.addr !== undefined ? `i2c:${entry.addr}` : "");
  logEntries.push({ where, op: entry.op, text });
  if (logEntries.length > 20000) logEntries.splice(0, 5000);
  if (entry.line !== undefined) noteLine(entry.line);
  else if (entry.addr !== undefined) noteAddress(entry.addr, entry.tenbit);
  logDirty = true;
}

// The kinds of the log's filter: the default shows what moves lines and bus.
const logKinds = {
  "": ["read", "write", "event", "i2c_write", "i2c_read", "ioctl"],
  i2c: ["i2c_write", "i2c_read", "ioctl"],
};
function shownLog() {
  const where = $("log-line").value, kind = $("log-kind").value, search = $("log-search").value.toLowerCase();
  const shown = [];
  for (let i = logEntries.length - 1; i >= 0 && shown.length < 400; i--) {
    const e = logEntries[i];
    if (where && e.where !== where) continue;
    if (kind !== "*" && !(logKinds[kind] || [kind]).includes(e.op)) continue;
    if (search && !e.text.toLowerCase().includes(search)) continue;
    shown.push(e.text);
  }
  return shown.reverse().join("\n");
}

function flushText() {
  if (outputDirty) {
    const out = $("output"), filter = $("output-filter").value;
    const text = window.boardOutput.slice(-40000);
    out.textContent = filter ? text.split("\n").filter((l) => l.includes(filter)).slice(-500).join("\n") : text.slice(-20000);
    out.scrollTop = out.scrollHeight;
    outputDirty = false;
  }
  if (logDirty && !$("log-hold").checked) {
    const log = $("log");
    log.textContent = shownLog();
    log.scrollTop = log.scrollHeight;
    logDirty = false;
  }
}
for (const id of ["log-line", "log-kind", "log-search", "log-hold"]) $(id).addEventListener("input", () => { logDirty = true; });
$("output-filter").addEventListener("input", () => { outputDirty = true; });

// Value writes and reads move the page at once, before the next state arrives.
function onLog(entry) {
  addLog(entry);
  if (entry.op === "i2c_write" || entry.op === "i2c_read") noteTransfer(entry);
  const chardevWrite = entry.op === "write" && entry.level !== undefined;
  if (entry.op === "write" && (chardevWrite || /\/gpio\d+\/value$/.test(entry.path || "")) && !entry.errno) {
    const known = lines.get(entry.line) || {};
    known.seenWrite = true;
    lines.set(entry.line, known);
    setLevel(entry.line, chardevWrite ? entry.level : /^\s*[-+]?0*\s*$/.test(entry.bytes) ? 0 : 1);
  } else if (entry.op === "read" && entry.level !== undefined) {
    setLevel(entry.line, entry.level);
  }
}

// ---- Clock controls ------------------------------------------------------------------------

$("speed").addEventListener("change", () => clock(`speed ${$("speed").value}`));
$("pause").addEventListener("click", () => clock(paused ? "resume" : "pause"));
$("step").addEventListener("click", () => clock(`step ${$("step-size").value}`));

// ---- Logic analyser ------------------------------------------------------------------------

window.boardWaves = new Map();
// end null: follows board time; the markers' board times; the marker a click places; the
// row whose edges the edge buttons go to (null: every row's).
const analyser = { span: 5e9, end: null, markers: { a: null, b: null }, active: "a", row: null };
const rowHeight = 34, labelWidth = 110;

function niceStep(span, pixels) {
  const rough = span / Math.max(1, pixels / 90);
  const power = 10 ** Math.floor(Math.log10(rough));
  for (const m of [1, 2, 5, 10]) if (m * power >= rough) return m * power;
  return 10 * power;
}
function formatTime(ns, step) {
  const digits = Math.max(0, Math.min(6, -Math.floor(Math.log10(step / 1e9))));
  return `${(ns / 1e9).toFixed(digits)} s`;
}
function shownLines() {
  return [...window.boardWaves.keys()].sort((a, b) => a - b);
}
// The I2C addresses that took part in a transfer, each an analyser row below the lines.
function shownAddresses() {
  return [...i2cAddresses].sort((a, b) => a - b);
}

// Every I2C message, in board time, for the analyser: { t, addr, tenbit, read, data, count, errno }.
window.boardI2c = [];
const i2cAddresses = new Set();
function noteTransfer(entry) {
  window.boardI2c.push({ t: entry.t_ns, addr: entry.addr, tenbit: !!entry.tenbit, read: entry.op === "i2c_read",
    data: entry.data || [], count: entry.count, errno: entry.errno });
  if (window.boardI2c.length > 50000) window.boardI2c.splice(0, 10000);
  i2cAddresses.add(entry.addr);
}
// The first index of a sorted list whose time is at or after t.
function firstAtOrAfter(list, t, time = (item) => item.t) {
  let lo = 0, hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (time(list[mid]) < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}
const messageLabel = (m) => `${m.read ? "R" : "W"} ${bytesText(m.data, 8)}${m.errno ? ` ${m.errno}` : ""}`;

// One address's messages as boxes at their board time, each as wide as its label where the
// next leaves room; messages closer than that are laid side by side, and a crowd in one
// place shows as one filled run.
function drawBus(g, addr, start, end, x, top, bottom) {
  const list = window.boardI2c;
  let nextFree = -Infinity;
  g.font = "11px ui-monospace, monospace";
  for (let i = firstAtOrAfter(list, start); i < list.length && list[i].t <= end; i++) {
    const m = list[i];
    if (m.addr !== addr) continue;
    const at = Math.max(x(m.t), nextFree);
    if (at > x(end) + 1) break;
    const label = messageLabel(m);
    const width = Math.max(6, g.measureText(label).width + 8);
    g.fillStyle = m.errno ? "#7a2b2b" : (m.read ? "#25486e" : "#4d3a12");
    g.strokeStyle = m.errno ? "#ff6b6b" : (m.read ? "#6fa8ff" : "#ffcc33");
    g.fillRect(at, top, width, bottom - top);
    g.strokeRect(at + 0.5, top + 0.5, width - 1, bottom - top - 1);
    g.fillStyle = "#d8dee9";
    g.fillText(label, at + 4, bottom - 5);
    nextFree = at + width + 1;
  }
}

// The message of an address nearest to board time t, within `slack` of it.
function messageNear(addr, t, slack) {
  const list = window.boardI2c;
  let best = null;
  for (let i = firstAtOrAfter(list, t - slack); i < list.length && list[i].t <= t + slack; i++) {
    if (list[i].addr === addr && (!best || Math.abs(list[i].t - t) < Math.abs(best.t - t))) best = list[i];
  }
  return best;
}
// The window is bounded by the run: it starts at 0 at the earliest and ends at the board
// time reached at the latest (or at its span, while the run is shorter than that).
const defaultSpan = 5e9, shortestSpan = 1e4;
const runEnd = () => Math.max(0, estimatedTime());
function bound() {
  analyser.span = Math.min(Math.max(runEnd(), defaultSpan), Math.max(shortestSpan, analyser.span));
  if (analyser.end !== null) analyser.end = Math.min(Math.max(analyser.span, runEnd()), Math.max(analyser.span, analyser.end));
}
function viewEnd() {
  return Math.max(analyser.span, analyser.end === null ? runEnd() : analyser.end);
}

// Each row its own colour, as a logic analyser's channels have.
const traceColours = ["#5fd068", "#ffcc33", "#6fa8ff", "#ff7b72", "#d2a8ff", "#56d4dd", "#f0883e", "#e6edf3"];
const markerColours = { a: "#ff9bd2", b: "#7ee7ff" };

// The analyser's rows: the lines, then the I2C addresses.
function analyserRowsNow() {
  const rows = shownLines().map((line, i) => ({ kind: "line", line, label: `gpio${line}`, colour: traceColours[i % traceColours.length] }));
  for (const addr of shownAddresses()) rows.push({ kind: "i2c", addr, label: `I2C ${i2cAddress(addr)}` });
  rows.forEach((row, i) => { row.top = 6 + i * rowHeight; row.key = row.label; });
  return rows;
}

function drawWaves() {
  flushText();
  if (module?.kind === "output" && device === "passivebuzzer") redraw(wired[0]);
  bound();
  const canvas = $("wave"), g = canvas.getContext("2d");
  const rows = analyserRowsNow();
  const width = $("wave-box").clientWidth, height = Math.max(60, rows.length * rowHeight + 30);
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.height = `${height}px`;
  }
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const end = viewEnd(), start = end - analyser.span, plot = width - labelWidth - 8;
  const x = (t) => labelWidth + ((t - start) / analyser.span) * plot;
  // Time axis in board time.
  const step = niceStep(analyser.span, plot);
  g.font = "11px ui-monospace, monospace";
  g.fillStyle = "#7b8594";
  g.strokeStyle = "#2b313b";
  g.lineWidth = 1;
  g.beginPath();
  for (let t = Math.ceil(start / step) * step; t <= end; t += step) {
    const px = Math.round(x(t)) + 0.5;
    g.moveTo(px, 0); g.lineTo(px, height - 16);
    g.fillText(formatTime(t, step), px + 2, height - 4);
  }
  g.stroke();
  // Where each row and each time are drawn, in the canvas's pixels, for the readout and the tests.
  window.analyserX = x;
  window.analyserRows = rows;
  window.analyserWindow = { start, end, span: analyser.span };
  for (const row of rows) {
    const top = row.top, high = top + 4, low = top + 24;
    const selected = analyser.row === row.key;
    if (selected) { g.fillStyle = "#232a35"; g.fillRect(0, top - 3, width, rowHeight - 2); }
    g.fillStyle = row.colour || "#d8dee9"; g.font = `${selected ? "bold " : ""}12px ui-monospace, monospace`;
    if (row.kind === "line") {
      g.fillText(`${roles.get(row.line) || "line"}`, 6, top + 12);
      g.fillStyle = "#7b8594"; g.font = "12px ui-monospace, monospace"; g.fillText(row.label, 6, top + 26);
      drawTrace(g, window.boardWaves.get(row.line), start, end, x, high, low, row.colour);
      if (window.dht12Frames.has(row.line)) drawDht12(g, row.line, start, end, x, high + 8);
    } else {
      g.fillText("I2C", 6, top + 12);
      g.fillStyle = "#7b8594"; g.font = "12px ui-monospace, monospace"; g.fillText(i2cAddress(row.addr), 6, top + 26);
      drawBus(g, row.addr, start, end, x, top + 4, top + 26);
    }
  }
  // The markers, and the cursor's line.
  for (const name of ["a", "b"]) {
    const t = analyser.markers[name];
    if (t === null || t < start || t > end) continue;
    const px = Math.round(x(t)) + 0.5;
    g.strokeStyle = markerColours[name]; g.fillStyle = markerColours[name]; g.lineWidth = 1;
    g.setLineDash([4, 3]);
    g.beginPath(); g.moveTo(px, 0); g.lineTo(px, height - 16); g.stroke();
    g.setLineDash([]);
    g.font = "bold 11px ui-monospace, monospace";
    g.fillText(name.toUpperCase(), px + 3, 10);
  }
  if (pointer.x !== null && pointer.x >= labelWidth && pointer.x <= labelWidth + plot) {
    g.strokeStyle = "#e6edf3"; g.lineWidth = 1;
    g.beginPath(); g.moveTo(Math.round(pointer.x) + 0.5, 0); g.lineTo(Math.round(pointer.x) + 0.5, height - 16); g.stroke();
  }
  $("wave-span").textContent = `${formatTime(analyser.span, analyser.span / 10)} shown`;
  $("wave-live").textContent = analyser.end === null ? "pause" : "follow";
  for (const name of ["a", "b"]) $(`marker-${name}`).setAttribute("aria-pressed", String(analyser.active === name));
  $("measure").textContent = measureText();
  if (pointer.x !== null) readout(pointer.x, x, start);
  requestAnimationFrame(drawWaves);
}

// One line's trace, its edges drawn; where several changes fall into one pixel column the
// column is filled, so fast toggling shows as activity, never as a false slow wave.
function drawTrace(g, wave, start, end, x, high, low, colour) {
  if (!wave || !wave.length) return;
  let i = firstAtOrAfter(wave, start, (c) => c[0]);
  if (i < wave.length && wave[i][0] === start) i++;
  let level = i > 0 ? wave[i - 1][1] : null, px = x(start);
  if (level === null) {
    if (wave[0][0] > end) return;
    level = wave[0][1]; px = x(wave[0][0]); i = 1;
  }
  const y = (l) => (l ? high : low);
  g.strokeStyle = colour; g.fillStyle = colour;
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(px, y(level));
  while (i < wave.length && wave[i][0] <= end) {
    const column = Math.floor(x(wave[i][0])) + 0.5;
    let j = i;
    while (j + 1 < wave.length && wave[j + 1][0] <= end && Math.floor(x(wave[j + 1][0])) === Math.floor(column)) j++;
    g.lineTo(column, y(level));
    if (j > i) g.fillRect(column - 0.75, high, 1.5, low - high);
    level = wave[j][1];
    g.lineTo(column, y(level));  // the edge
    i = j + 1;
  }
  g.lineTo(x(Math.min(end, runEnd())), y(level));
  g.stroke();
}

function levelAt(wave, t) {
  const i = firstAtOrAfter(wave, t + 1, (c) => c[0]);
  return i > 0 ? wave[i - 1][1] : null;
}

// The edges of a row, in board time: a line's changes, an address's messages.
function rowTimes(key) {
  const row = analyserRowsNow().find((r) => r.key === key);
  if (!row) return [];
  if (row.kind === "i2c") return window.boardI2c.filter((m) => m.addr === row.addr).map((m) => m.t);
  // A line's first level seen is no edge.
  return (window.boardWaves.get(row.line) || []).slice(1).map((c) => c[0]);
}
function allEdgeTimes() {
  return analyserRowsNow().flatMap((r) => rowTimes(r.key)).sort((a, b) => a - b);
}

// The marker moved to the edge after (or before) where it stands, on the chosen row or any.
function jumpToEdge(direction) {
  const times = analyser.row ? rowTimes(analyser.row) : allEdgeTimes();
  const name = analyser.active, other = name === "a" ? "b" : "a";
  const from = analyser.markers[name] ?? analyser.markers[other] ?? (direction > 0 ? viewEnd() - analyser.span : viewEnd());
  const i = firstAtOrAfter(times, from + (direction > 0 ? 1 : 0), (t) => t);
  const t = direction > 0 ? times[i] : times[i - 1];
  if (t === undefined) { notice(`no ${direction > 0 ? "later" : "earlier"} edge${analyser.row ? ` on ${analyser.row}` : ""}`); return; }
  placeMarker(name, t);
  const end = viewEnd();
  if (t < end - analyser.span || t > end) analyser.end = t + analyser.span / 2;
}
function placeMarker(name, t) {
  analyser.markers[name] = t;
  if (name === "a" && analyser.markers.b === null) analyser.active = "b";
  $("measure").textContent = measureText();
}

function formatDuration(ns) {
  const size = Math.abs(ns);
  if (size < 1e3) return `${ns.toFixed(0)} ns`;
  if (size < 1e6) return `${(ns / 1e3).toFixed(3)} µs`;
  if (size < 1e9) return `${(ns / 1e6).toFixed(3)} ms`;
  return `${(ns / 1e9).toFixed(6)} s`;
}
function formatFrequency(hz) {
  if (hz >= 1e6) return `${(hz / 1e6).toFixed(3)} MHz`;
  if (hz >= 1e3) return `${(hz / 1e3).toFixed(3)} kHz`;
  return `${hz.toFixed(3)} Hz`;
}
// "A 1.000000 s · B 2.000000 s · Δt 1.000000 s · 1/Δt 1.000 Hz"
function measureText() {
  const { a, b } = analyser.markers;
  const parts = [];
  if (a !== null) parts.push(`A ${(a / 1e9).toFixed(6)} s`);
  if (b !== null) parts.push(`B ${(b / 1e9).toFixed(6)} s`);
  if (a !== null && b !== null) {
    const dt = b - a;
    parts.push(`Δt ${formatDuration(dt)}`);
    if (dt !== 0) parts.push(`1/Δt ${formatFrequency(1e9 / Math.abs(dt))}`);
  }
  return parts.length ? parts.join(" · ") : "click the trace to place marker A, then B";
}

const pointer = { x: null, dragFrom: null, dragEnd: null, moved: false };
function readout(px, x, start) {
  const plot = $("wave-box").clientWidth - labelWidth - 8;
  if (px < labelWidth) { $("readout").textContent = ""; return; }
  const t = start + ((px - labelWidth) / plot) * analyser.span;
  const parts = shownLines().map((line) => {
    const level = levelAt(window.boardWaves.get(line), t);
    return `${roles.get(line) || `gpio${line}`} ${level === null ? "–" : level}`;
  });
  for (const addr of shownAddresses()) {
    const near = messageNear(addr, t, (6 / plot) * analyser.span);
    if (near) parts.push(`I2C ${i2cAddress(addr, near.tenbit)} ${messageLabel(near)} at ${formatTime(near.t, analyser.span / 1000)}`);
  }
  $("readout").textContent = `${formatTime(t, analyser.span / 1000)} · ${parts.join(" · ")}`;
}

function zoom(factor, around = null) {
  const end = viewEnd();
  const span = Math.min(Math.max(runEnd(), defaultSpan), Math.max(shortestSpan, analyser.span * factor));
  if (around === null) {
    if (analyser.end !== null) analyser.end = end - (analyser.span - span) / 2;
  } else {
    analyser.end = around + (end - around) * (span / analyser.span);
  }
  analyser.span = span;
  bound();
}
function pan(fraction) {
  analyser.end = viewEnd() + fraction * analyser.span;
  bound();
}
const plotWidth = () => $("wave").getBoundingClientRect().width - labelWidth - 8;
const canvasTime = (e) => {
  const r = $("wave").getBoundingClientRect();
  return viewEnd() - analyser.span + ((e.clientX - r.left - labelWidth) / plotWidth()) * analyser.span;
};
// A click on a row chooses it and places the marker there, on an edge within 6 pixels of it.
function clickAt(e) {
  const r = $("wave").getBoundingClientRect();
  const row = (window.analyserRows || []).find((w) => e.clientY - r.top >= w.top - 3 && e.clientY - r.top < w.top - 3 + rowHeight);
  if (row) analyser.row = row.key;
  if (e.clientX - r.left < labelWidth) return;
  let t = canvasTime(e);
  const slack = (6 / plotWidth()) * analyser.span;
  if (row) {
    const times = rowTimes(row.key);
    const i = firstAtOrAfter(times, t, (v) => v);
    const near = [times[i - 1], times[i]].filter((v) => v !== undefined && Math.abs(v - t) <= slack)
      .sort((p, q) => Math.abs(p - t) - Math.abs(q - t))[0];
    if (near !== undefined) t = near;
  }
  placeMarker(analyser.active, Math.min(runEnd(), Math.max(0, Math.round(t))));
}
$("wave").addEventListener("wheel", (e) => { e.preventDefault(); zoom(e.deltaY > 0 ? 1.25 : 0.8, canvasTime(e)); }, { passive: false });
$("wave").addEventListener("pointermove", (e) => {
  const r = $("wave").getBoundingClientRect();
  pointer.x = e.clientX - r.left;
  if (pointer.dragFrom !== null) {
    if (Math.abs(e.clientX - pointer.dragFrom) > 3) pointer.moved = true;
    if (pointer.moved) {
      analyser.end = pointer.dragEnd - ((e.clientX - pointer.dragFrom) / plotWidth()) * analyser.span;
      bound();
    }
  }
});
$("wave").addEventListener("pointerleave", () => { pointer.x = null; $("readout").textContent = ""; });
$("wave").addEventListener("pointerdown", (e) => {
  $("wave").setPointerCapture(e.pointerId);
  pointer.dragFrom = e.clientX; pointer.dragEnd = viewEnd(); pointer.moved = false;
});
$("wave").addEventListener("pointerup", (e) => {
  if (pointer.dragFrom !== null && !pointer.moved) clickAt(e);
  pointer.dragFrom = null;
});
$("wave").addEventListener("keydown", (e) => {
  const keys = { ArrowLeft: () => pan(-0.2), ArrowRight: () => pan(0.2), "+": () => zoom(0.8), "=": () => zoom(0.8),
    "-": () => zoom(1.25), " ": () => { analyser.end = analyser.end === null ? viewEnd() : null; },
    "[": () => jumpToEdge(-1), "]": () => jumpToEdge(1), a: () => { analyser.active = "a"; }, b: () => { analyser.active = "b"; },
    Escape: () => { analyser.markers = { a: null, b: null }; analyser.active = "a"; } };
  if (keys[e.key]) { e.preventDefault(); keys[e.key](); }
});
$("wave-live").addEventListener("click", () => { analyser.end = analyser.end === null ? viewEnd() : null; });
$("wave-in").addEventListener("click", () => zoom(0.5));
$("wave-out").addEventListener("click", () => zoom(2));
$("marker-a").addEventListener("click", () => { analyser.active = "a"; });
$("marker-b").addEventListener("click", () => { analyser.active = "b"; });
$("edge-previous").addEventListener("click", () => jumpToEdge(-1));
$("edge-next").addEventListener("click", () => jumpToEdge(1));
$("markers-clear").addEventListener("click", () => { analyser.markers = { a: null, b: null }; analyser.active = "a"; });

// ---- The stream of news --------------------------------------------------------------------

// The news comes through a worker that every tab of this board in the browser shares, one
// stream for all; where the browser has no shared workers, through a stream of the page's own.
const handlers = {};
const on = (kind, handler) => { handlers[kind] = handler; };
function followNews() {
  const deliver = (kind, data) => handlers[kind]?.({ data });
  if (typeof SharedWorker === "function") {
    const worker = new SharedWorker("/stream.js", { name: `simboard ${document.documentElement.dataset.run}` });
    worker.port.onmessage = (m) => deliver(m.data.kind, m.data.data);
    window.addEventListener("pagehide", () => worker.port.postMessage("bye"));
    window.addEventListener("pageshow", (e) => { if (e.persisted) location.reload(); });
    worker.port.start();
    return () => {};  // the worker ends the stream with the run
  }
  const source = new EventSource("/events");
  for (const kind of ["hello", "waves", "output", "log", "state", "end"]) source.addEventListener(kind, (e) => deliver(kind, e.data));
  source.onerror = () => deliver("error", null);
  return () => source.close();
}
on("hello", (e) => {
  const { command } = JSON.parse(e.data);
  $("command").textContent = [command[0].split("/").pop(), ...command.slice(1)].join(" ");
  module = JSON.parse(e.data).device || null;
  device = module ? module.name : "";
  wired = module ? module.lines.map((l) => l.number) : [];
  drawnFor = "";
  drawModule();
  $("status").textContent = "live";
});
// Every line's level changes, as the board recorded them: each piece restates the changes from
// its "from" time on.
on("waves", (e) => {
  const piece = JSON.parse(e.data);
  for (const [line, changes] of Object.entries(piece.lines)) {
    const wave = window.boardWaves.get(Number(line)) || [];
    while (wave.length && wave[wave.length - 1][0] >= piece.from) wave.pop();
    wave.push(...changes);
    window.boardWaves.set(Number(line), wave);
  }
  if (module?.kind === "rotary") for (const l of [lineOf("clock"), lineOf("data")]) redraw(l);
  for (const l of state?.lines || []) {
    if (l.model === "dht12" && piece.lines[l.line]) { decodeDht12(l.line, piece.from); redraw(l.line); }
  }
});
on("output", (e) => { window.boardOutput += JSON.parse(e.data); outputDirty = true; });
on("log", (e) => onLog(JSON.parse(e.data)));
on("state", (e) => onState(JSON.parse(e.data)));
on("end", (e) => {
  $("status").textContent = `the command ended with status ${e.data}`;
  running = false;
  $("pace").hidden = true;
  $("pace-note").hidden = true;
  stopNews();
});
on("error", () => { if ($("status").textContent === "live") $("status").textContent = "disconnected"; });
const stopNews = followNews();
requestAnimationFrame(drawWaves);
