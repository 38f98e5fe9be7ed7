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
let boardTime = 0, timeAt = 0, speed = 1, paused = false, running = true, virtualClock = false;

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

// The passive buzzer's tone: the rate of its line's last changes, in board time.
function passiveTone() {
  const wave = window.boardWaves.get(wired[0]) || [];
  if (wave.length < 4) return 0;
  const last = wave.slice(-9);
  const span = last[last.length - 1][0] - last[0][0];
  if (span <= 0 || estimatedTime() - last[last.length - 1][0] > 5 * span / (last.length - 1) + 50e6) return 0;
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
function followCards() {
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
      others.append(sensorCard(`DHT12 · gpio${l.line}`, `line ${l.line}`, l.inputs, sensorRanges));
    } else if (l.model && l.model !== "rotary-encoder" && !(module?.kind === "input" && l.line === lineOf("signal"))) {
      others.append(el("div", { class: "row" }, `gpio${l.line} (${l.model}): `,
        el("button", { type: "button", "data-testid": `low-${l.line}`, onclick: () => setLine(l.line, 0) }, "set 0"),
        el("button", { type: "button", "data-testid": `high-${l.line}`, onclick: () => setLine(l.line, 1) }, "set 1")));
    }
  }
  for (const d of state.i2c) {
    const title = `${d.model.toUpperCase()} · I2C 0x${d.address.toString(16)}`;
    others.append(sensorCard(title, `i2c ${d.address}`, d.inputs, sensorRanges));
  }
  for (const p of pieces) p.update(p.node);
}

// ---- The board's state ---------------------------------------------------------------------

function estimatedTime() {
  if (!virtualClock || !running) return boardTime;
  if (paused) return boardTime;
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

function onState(message) {
  state = message.board;
  boardTime = state.t_ns;
  timeAt = performance.now();
  running = message.status === null;
  if (message.pace && message.pace.virtual) {
    virtualClock = true;
    speed = message.pace.speed;
    paused = message.pace.paused;
    $("pace").hidden = !running;
    $("pause").textContent = paused ? "resume" : "pause";
    $("step").disabled = !paused;
    if (document.activeElement !== $("speed")) $("speed").value = String(speed);
  }
  $("clock").textContent = `board time ${(state.t_ns / 1e9).toFixed(2)} s${virtualClock ? (paused ? " · paused" : ` · ${speed}×`) : " · real time"}`;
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

// One operation as a person reads it: "12.340 s  gpio79  read 1".
function describe(entry) {
  const t = `${((entry.t_ns || 0) / 1e9).toFixed(3)} s`.padStart(11);
  const path = entry.path || "";
  let subject = entry.line !== undefined ? `gpio${entry.line}` : "";
  const file = path.split("/").pop();
  if (/^\/sys\/class\/gpio\/(export|unexport)$/.test(path)) subject = file;
  else if (path.startsWith("/dev/i2c")) subject = entry.address !== undefined ? `i2c 0x${Number(entry.address).toString(16)}` : "i2c";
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
  if (entry.op === "read" && file !== "value" && entry.line !== undefined) what = `read ${file} ${bytes}`;
  if (entry.errno) what += `  → ${entry.errno}`;
  if (entry.error) what += `  → ${entry.error}`;
  return `${t}  ${subject.padEnd(9)}  ${what}`;
}

function addLog(entry) {
  const text = describe(entry);
  logEntries.push({ line: entry.line, op: entry.op, text });
  if (logEntries.length > 20000) logEntries.splice(0, 5000);
  if (entry.line !== undefined) noteLine(entry.line);
  logDirty = true;
}

function shownLog() {
  const line = $("log-line").value, kind = $("log-kind").value, search = $("log-search").value.toLowerCase();
  const shown = [];
  for (let i = logEntries.length - 1; i >= 0 && shown.length < 400; i--) {
    const e = logEntries[i];
    if (line && String(e.line) !== line) continue;
    if (kind === "" ? !["read", "write", "event"].includes(e.op) : kind !== "*" && e.op !== kind) continue;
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
const analyser = { span: 5e9, end: null };  // end null: follows board time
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
function viewEnd() {
  return analyser.end === null ? estimatedTime() : analyser.end;
}

function drawWaves() {
  flushText();
  if (module?.kind === "output" && device === "passivebuzzer") redraw(wired[0]);
  const canvas = $("wave"), g = canvas.getContext("2d");
  const shown = shownLines();
  const width = $("wave-box").clientWidth, height = Math.max(60, shown.length * rowHeight + 30);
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
  g.beginPath();
  for (let t = Math.ceil(start / step) * step; t <= end; t += step) {
    const px = Math.round(x(t)) + 0.5;
    g.moveTo(px, 0); g.lineTo(px, height - 16);
    g.fillText(formatTime(t, step), px + 2, height - 4);
  }
  g.stroke();
  shown.forEach((line, i) => {
    const top = 6 + i * rowHeight, high = top + 4, low = top + 24;
    g.fillStyle = "#d8dee9"; g.font = "12px ui-monospace, monospace";
    g.fillText(`${roles.get(line) || "line"}`, 6, top + 12);
    g.fillStyle = "#7b8594"; g.fillText(`gpio${line}`, 6, top + 26);
    drawTrace(g, window.boardWaves.get(line), start, end, x, high, low);
  });
  $("wave-span").textContent = `${formatTime(analyser.span, analyser.span / 10)} shown`;
  $("wave-live").textContent = analyser.end === null ? "pause" : "follow";
  if (pointer.x !== null) readout(pointer.x, x, start);
  requestAnimationFrame(drawWaves);
}

// One line's trace; where several changes fall into one pixel column the column is filled,
// so fast toggling shows as activity, never as a false slow wave.
function drawTrace(g, wave, start, end, x, high, low) {
  if (!wave || !wave.length) return;
  let i = 0;  // the first change after the window's start
  while (i < wave.length && wave[i][0] <= start) i++;
  let level = i > 0 ? wave[i - 1][1] : null, px = x(start);
  if (level === null) {
    if (wave[0][0] > end) return;
    level = wave[0][1]; px = x(wave[0][0]); i = 1;
  }
  g.strokeStyle = "#5fd068"; g.fillStyle = "#5fd068";
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(px, level ? high : low);
  while (i < wave.length && wave[i][0] <= end) {
    const column = Math.floor(x(wave[i][0]));
    let j = i;
    while (j + 1 < wave.length && wave[j + 1][0] <= end && Math.floor(x(wave[j + 1][0])) === column) j++;
    g.lineTo(column, level ? high : low);
    if (j > i) {
      g.stroke();
      g.fillRect(column, high, 1.5, low - high);
      g.beginPath();
    }
    level = wave[j][1];
    g.moveTo(column, level ? high : low);
    i = j + 1;
  }
  g.lineTo(x(Math.min(end, estimatedTime())), level ? high : low);
  g.stroke();
}

function levelAt(wave, t) {
  let level = null;
  for (const [when, l] of wave) { if (when > t) break; level = l; }
  return level;
}

const pointer = { x: null, dragFrom: null, dragEnd: null };
function readout(px, x, start) {
  const plot = $("wave-box").clientWidth - labelWidth - 8;
  if (px < labelWidth) { $("readout").textContent = ""; return; }
  const t = start + ((px - labelWidth) / plot) * analyser.span;
  const parts = shownLines().map((line) => {
    const level = levelAt(window.boardWaves.get(line), t);
    return `${roles.get(line) || `gpio${line}`} ${level === null ? "–" : level}`;
  });
  $("readout").textContent = `${formatTime(t, analyser.span / 1000)} · ${parts.join(" · ")}`;
}

function zoom(factor, around = null) {
  const end = viewEnd();
  const span = Math.min(3600e9, Math.max(1e5, analyser.span * factor));
  if (around === null) {
    if (analyser.end !== null) analyser.end = end - (analyser.span - span) / 2;
  } else {
    analyser.end = around + (end - around) * (span / analyser.span);
  }
  analyser.span = span;
}
function pan(fraction) {
  analyser.end = viewEnd() + fraction * analyser.span;
}
const canvasTime = (e) => {
  const r = $("wave").getBoundingClientRect();
  return viewEnd() - analyser.span + ((e.clientX - r.left - labelWidth) / (r.width - labelWidth - 8)) * analyser.span;
};
$("wave").addEventListener("wheel", (e) => { e.preventDefault(); zoom(e.deltaY > 0 ? 1.25 : 0.8, canvasTime(e)); }, { passive: false });
$("wave").addEventListener("pointermove", (e) => {
  const r = $("wave").getBoundingClientRect();
  pointer.x = e.clientX - r.left;
  if (pointer.dragFrom !== null) {
    analyser.end = pointer.dragEnd - ((e.clientX - pointer.dragFrom) / (r.width - labelWidth - 8)) * analyser.span;
  }
});
$("wave").addEventListener("pointerleave", () => { pointer.x = null; $("readout").textContent = ""; });
$("wave").addEventListener("pointerdown", (e) => {
  $("wave").setPointerCapture(e.pointerId);
  pointer.dragFrom = e.clientX; pointer.dragEnd = viewEnd();
});
$("wave").addEventListener("pointerup", () => { pointer.dragFrom = null; });
$("wave").addEventListener("keydown", (e) => {
  const keys = { ArrowLeft: () => pan(-0.2), ArrowRight: () => pan(0.2), "+": () => zoom(0.8), "=": () => zoom(0.8),
    "-": () => zoom(1.25), " ": () => { analyser.end = analyser.end === null ? viewEnd() : null; } };
  if (keys[e.key]) { e.preventDefault(); keys[e.key](); }
});
$("wave-live").addEventListener("click", () => { analyser.end = analyser.end === null ? viewEnd() : null; });
$("wave-in").addEventListener("click", () => zoom(0.5));
$("wave-out").addEventListener("click", () => zoom(2));

// ---- The stream of news --------------------------------------------------------------------

const events = new EventSource("/events");
events.addEventListener("hello", (e) => {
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
events.addEventListener("waves", (e) => {
  const piece = JSON.parse(e.data);
  for (const [line, changes] of Object.entries(piece.lines)) {
    const wave = window.boardWaves.get(Number(line)) || [];
    while (wave.length && wave[wave.length - 1][0] >= piece.from) wave.pop();
    wave.push(...changes);
    window.boardWaves.set(Number(line), wave);
  }
  if (module?.kind === "rotary") for (const l of [lineOf("clock"), lineOf("data")]) redraw(l);
});
events.addEventListener("output", (e) => { window.boardOutput += JSON.parse(e.data); outputDirty = true; });
events.addEventListener("log", (e) => onLog(JSON.parse(e.data)));
events.addEventListener("state", (e) => onState(JSON.parse(e.data)));
events.addEventListener("end", (e) => {
  $("status").textContent = `the command ended with status ${e.data}`;
  running = false;
  $("pace").hidden = true;
  events.close();
});
events.onerror = () => { if ($("status").textContent === "live") $("status").textContent = "disconnected"; };
requestAnimationFrame(drawWaves);
