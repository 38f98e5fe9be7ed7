// SPDX-License-Identifier: MIT
// The board on the desk: modules drawn as what they are, played with pointer and keyboard,
// scripted lines taken over, sensor cards from the scenario's values, refusals shown, the
// logic analyser and a readable event log.
import { after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { browserTests, startBoard, stopBoard, boardState, waitForOutput, outputLength, repository,
  sleep, commandEnded } from "./board.mjs";

const { browser, test } = await browserTests();
after(async () => { await browser?.close(); });
const example = (name) => ({ path: `${repository}examples/scenarios/${name}.toml` });

// Resolves once the analyser has been drawn again, with what came before in effect.
const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function openPage(run, options = {}) {
  const page = await browser.newPage(options);
  await page.goto(run.url);
  return page;
}

test("the shipped push button scenario's button is the page's to press, by pointer or by keyboard", async () => {
  const run = await startBoard("pushbotton", example("pushbotton"));
  try {
    const page = await openPage(run);
    await waitForOutput(page, "button is not pushed.");
    const button = page.locator("[data-testid=hold-79]");
    // Well before the script's press at 5 s: the page takes the line over.
    const ways = [
      ["pointer", async () => { await button.hover(); await page.mouse.down(); },
        async () => { await page.mouse.up(); }],
      ["keyboard", async () => { await button.focus(); await page.keyboard.down(" "); },
        async () => { await page.keyboard.up(" "); }],
    ];
    for (const [way, press, release] of ways) {
      const before = await outputLength(page);
      await press();
      if (way === "pointer") {
        assert.ok((await boardState(run)).board.t_ns < 5e9, "the first press comes before the script's");
      }
      await waitForOutput(page, "button is pushed.", before);
      // The line's state comes with the next state message, which may follow the output.
      await page.waitForFunction(
        () => document.querySelector("[data-testid=input-state]")?.textContent === "pushed",
        null, { timeout: 5000 }).catch(() => {});
      assert.equal(await page.locator("[data-testid=input-state]").textContent(), "pushed", way);
      const pressedAt = await outputLength(page);
      await release();
      await waitForOutput(page, "button is not pushed.", pressedAt);
    }
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("a sensor's switch fits it, follows the line, and turns with Space", async () => {
  const run = await startBoard("hall", example("hall"));
  try {
    const page = await openPage(run);
    await waitForOutput(page, "the device halt magnatic is negative.");
    const magnet = page.locator("[data-testid=toggle-79]");
    assert.equal(await magnet.getAttribute("aria-checked"), "false");
    const before = await outputLength(page);
    await magnet.focus();
    await page.keyboard.press(" ");
    await waitForOutput(page, "the device halt magnatic is positive.", before);
    await page.waitForFunction(() => document.querySelector("[data-testid=toggle-79]").getAttribute("aria-checked") === "true");
    assert.equal(await page.locator("[data-testid=input-state]").textContent(), "magnet near");
    const on = await outputLength(page);
    await magnet.click();
    await waitForOutput(page, "the device halt magnatic is negative.", on);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the module is drawn on the lines the command gives, as gpio_demo itself reads its words", async () => {
  const chip = `[clock]\nmode = "virtual"\n\n[[chip]]\nbase = 512\nngpio = 128\nlabel = "pinctrl-bcm2711"\n`;
  const flame = await startBoard("flame", `${chip}\n[[line]]\nnumber = 591\nmodel = "level"\nlevel = 1\n`, { command: [process.env.GPIO_DEMO_BIN, "-sflame", "--lines", "591,594"] });
  const knob = await startBoard("rotary", `${chip}\n[[device]]\ntype = "rotary-encoder"\nclk = 593\ndt = 594\nsw = 591\n`,
    { command: [process.env.GPIO_DEMO_BIN, "--lines=591,594,593", "-s", "relay", "-s", "rotary"] });
  const led = await startBoard("threecolor", chip, { command: [process.env.GPIO_DEMO_BIN, "-s", "threecolor", "--lines", "593,591,594"] });
  try {
    const page = await openPage(flame);
    await waitForOutput(page, "the device flame is negative.");
    const toggle = page.locator("[data-testid=toggle-591]");
    assert.equal(await page.locator("[data-testid=toggle-79]").count(), 0);
    assert.match(await page.locator("#module figcaption").first().textContent(), /^flame · gpio591 signal, active at 0/);
    const before = await outputLength(page);
    await toggle.click();
    await waitForOutput(page, "the device flame is positive.", before);
    // The indicator lamp follows the program's write of line 594.
    await page.waitForFunction(() => document.querySelector("[data-testid=led-594]")?.dataset.level === "1",
      null, { timeout: 10000 });
    await page.close();

    const knobPage = await openPage(knob);
    await knobPage.waitForSelector("[data-testid=knob]");
    assert.match(await knobPage.locator("#module figcaption").first().textContent(),
      /^rotary encoder · clk gpio593, dt gpio594, sw gpio591/);
    await knobPage.close();

    // The LED's channels in the order of --lines: red on 593, green on 591, blue on 594.
    const ledPage = await openPage(led);
    await ledPage.waitForSelector("[data-testid=bulb]");
    for (const [line, colour] of [[593, "red"], [591, "green"], [594, "blue"]]) {
      assert.equal(await ledPage.locator(`[data-testid=led-${line}]`).getAttribute("class"), `lamp ${colour}`);
    }
    // The first step of the three-colour test lights red alone.
    await ledPage.waitForFunction(() => document.querySelector("[data-testid=bulb]").style.getPropertyValue("--colour") === "rgb(255,0,0)",
      null, { timeout: 30000 });
    await ledPage.close();
  } finally {
    await stopBoard(flame);
    await stopBoard(knob);
    await stopBoard(led);
  }
});

test("the knob turns by keyboard, wheel and drag, and shows the encoder's detents", async () => {
  const run = await startBoard("rotary", `[[device]]\ntype = "rotary-encoder"\n`);
  try {
    const page = await openPage(run);
    await waitForOutput(page, "sw is 1, clk is 1, and dt is 1");
    const knob = page.locator("[data-testid=knob]");
    const detents = () => page.evaluate(() => Number(document.querySelector("[data-testid=knob]").getAttribute("aria-valuenow")));
    const box = await knob.boundingBox();
    const centre = [box.x + box.width / 2, box.y + box.height / 2];
    const turns = [
      ["ArrowRight", "right", 1, async () => { await knob.focus(); await page.keyboard.press("ArrowRight"); }],
      ["ArrowLeft", "left", -1, async () => { await knob.focus(); await page.keyboard.press("ArrowLeft"); }],
      ["wheel up", "right", 1, async () => { await page.mouse.move(...centre); await page.mouse.wheel(0, -100); }],
      // A drag a quarter round, clockwise from the top: five detents of twenty.
      ["drag", "right", 5, async () => {
        await page.mouse.move(centre[0], centre[1] - 50);
        await page.mouse.down();
        for (let i = 1; i <= 10; i++) {
          const a = (i / 10) * (Math.PI / 2) + 0.01;
          await page.mouse.move(centre[0] + 50 * Math.sin(a), centre[1] - 50 * Math.cos(a));
        }
        await page.mouse.up();
      }],
    ];
    for (const [way, direction, by, turn] of turns) {
      const before = await outputLength(page);
      const from = await detents();
      await turn();
      await waitForOutput(page, `the device rotary is turnning ${direction}`, before);
      await page.waitForFunction(([f, b]) => Number(document.querySelector("[data-testid=knob]")
        .getAttribute("aria-valuenow")) === f + b, [from, by], { timeout: 20000 })
        .catch(async (e) => { throw new Error(`${way}: from ${from} by ${by}, at ${await detents()}: ${e.message}`); });
    }
    await knob.focus();
    const before = await outputLength(page);
    await page.keyboard.down("Enter");
    await waitForOutput(page, "sw is 0", before);
    await page.keyboard.up("Enter");
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("one LED mixes its channels, the relay shows coil and contacts", async () => {
  const led = await startBoard("threecolor", "");
  const relay = await startBoard("relay", example("relay"));
  try {
    const page = await openPage(led);
    await page.waitForSelector("[data-testid=bulb]");
    assert.equal(await page.locator("[data-testid=bulb]").count(), 1);
    await page.evaluate(() => {
      window.colours = new Set();
      const bulb = document.querySelector("[data-testid=bulb]");
      new MutationObserver(() => window.colours.add(bulb.style.getPropertyValue("--colour")))
        .observe(bulb, { attributes: true });
    });
    // The three-colour test's steps: red, green with blue, red with green.
    for (const colour of ["rgb(255,0,0)", "rgb(0,255,255)", "rgb(255,255,0)"]) {
      await page.waitForFunction((c) => window.colours.has(c), colour, { timeout: 30000 });
    }
    const relayPage = await openPage(relay);
    await relayPage.waitForSelector("[data-testid=relay-coil]");
    for (const on of ["1", "0"]) {
      await relayPage.waitForFunction((o) => document.querySelector("[data-testid=relay-coil]").dataset.level === o, on, { timeout: 10000 });
    }
    assert.match(await relayPage.locator("[data-testid=relay]").textContent(), /^(energised: COM–NO|released: COM–NC) closed$/);
    await page.close();
    await relayPage.close();
  } finally {
    await stopBoard(led);
    await stopBoard(relay);
  }
});

test("the DHT12 and PCF8591 cards show the scenario's values and set new ones", async () => {
  const scenario = `[clock]\nmode = "virtual"\n[[device]]\ntype = "dht12"\nline = 79\nhumidity = 40.5\ntemperature = -3.0\n` +
    `[[device]]\ntype = "pcf8591"\naddress = 0x48\nain0 = { thermistor_c = 31.0 }\n`;
  const run = await startBoard("", scenario, { command: ["sh", "-c", "sleep 60"] });
  try {
    const page = await openPage(run);
    const value = (words) => page.locator(`[data-testid=value-${words}]`).textContent();
    await page.waitForSelector("[data-testid=value-ain0-thermistor]");
    assert.equal(await value("humidity"), "40.5 %");
    assert.equal(await value("temperature"), "-3 °C");
    assert.equal(await value("ain0-thermistor"), "31 °C");
    // The keyboard moves a slider; the model takes the new value.
    await page.locator("[data-testid=slider-humidity]").focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
    await page.waitForFunction(async () => {
      const state = await (await fetch("/state")).json();
      return state.board.lines.find((l) => l.line === 79).inputs.humidity === 42;
    }, null, { timeout: 10000, polling: 100 });
    assert.equal(await value("humidity"), "42 %");
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("an input the board refuses is shown with the board's reason", async () => {
  // The rotary test with nothing wired to its lines: the knob's turns have no model to take them.
  const run = await startBoard("rotary", "");
  try {
    const page = await openPage(run);
    await page.waitForSelector("[data-testid=turn-right]");
    await page.click("[data-testid=turn-right]");
    await page.waitForSelector("[data-testid=notice]:not([hidden])");
    assert.match(await page.locator("[data-testid=notice]").textContent(),
      /^line 81 turn right 1 200000: error: line 81 has no model$/);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the event log reads one line per operation, filtered by line, kind and words", async () => {
  const run = await startBoard("flame", example("flame"));
  try {
    const page = await openPage(run);
    await waitForOutput(page, "the device flame is negative.");
    const log = () => page.locator("[data-testid=log]").textContent();
    await page.waitForFunction(() => /gpio82 +write 0/.test(document.getElementById("log").textContent));
    const lines = (await log()).split("\n");
    for (const line of lines) assert.match(line, /^ *\d+\.\d{3} s  \S+ +(read|write|event)\b/, line);
    assert.ok(lines.some((l) => /^ *\d+\.\d{3} s  gpio79 +read 1$/.test(l)));
    assert.ok(!lines.some((l) => / open /.test(l)), "opens are left out unless asked for");
    await page.selectOption("[data-testid=log-line]", "82");
    await page.selectOption("[data-testid=log-kind]", "write");
    await page.waitForFunction(() => document.getElementById("log").textContent.split("\n").every((l) => /gpio82 +write [01]$/.test(l)));
    await page.selectOption("[data-testid=log-line]", "");
    await page.selectOption("[data-testid=log-kind]", "*");
    await page.fill("[data-testid=log-search]", "export");
    await page.waitForFunction(() => {
      const text = document.getElementById("log").textContent;
      return text.length > 0 && text.split("\n").every((l) => l.includes("export"));
    });
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the logic analyser is drawn for the screen's pixels, in board time, and reads out at the cursor", async () => {
  const run = await startBoard("relay", example("relay"));
  try {
    const page = await openPage(run, { viewport: { width: 700, height: 900 }, deviceScaleFactor: 2 });
    await page.waitForFunction(() => (window.boardWaves.get(79) || []).length >= 3, null, { timeout: 20000 });
    const size = await page.evaluate(() => {
      const c = document.querySelector("[data-testid=wave]");
      return [c.width, c.getBoundingClientRect().width, c.height, c.getBoundingClientRect().height];
    });
    assert.equal(size[0], Math.round(size[1] * 2));
    assert.equal(size[2], Math.round(size[3] * 2));
    // Paused, the window holds still; the readout gives board time and the line's level there.
    await page.click("[data-testid=wave-live]");
    const canvas = await page.locator("[data-testid=wave]").boundingBox();
    await page.mouse.move(canvas.x + canvas.width - 20, canvas.y + 20);
    const first = await page.locator("[data-testid=readout]").textContent();
    assert.match(first, /^\d+\.\d+ s · coil [01]$/);
    await sleep(500);
    assert.equal(await page.locator("[data-testid=readout]").textContent(), first);
    // Zoomed out by the wheel, the same place of the canvas stands for another time.
    await page.mouse.wheel(0, 300);
    await page.mouse.move(canvas.x + 200, canvas.y + 20);
    assert.notEqual(await page.locator("[data-testid=readout]").textContent(), first);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the page's clock controls set the speed, pause and step board time", async () => {
  const run = await startBoard("relay", example("relay"));
  try {
    const page = await openPage(run);
    await page.waitForSelector("#pace:not([hidden])");
    await page.selectOption("[data-testid=speed]", "5");
    await page.waitForFunction(async () => (await (await fetch("/state")).json()).pace.speed === 5);
    await page.locator("[data-testid=pause]").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(async () => (await (await fetch("/state")).json()).pace.paused);
    const paused = (await boardState(run)).board.t_ns;
    await page.waitForSelector("[data-testid=step]:not([disabled])");
    await page.selectOption("[data-testid=step-size]", "1");
    await page.click("[data-testid=step]");
    await page.waitForFunction(async (p) => (await (await fetch("/state")).json()).board.t_ns === p + 1e9, paused);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("two markers measure the relay's 1 s period, edge to edge; the window stays inside the run", async () => {
  const run = await startBoard("relay", example("relay"), { args: ["--view-speed", "5"] });
  try {
    const page = await openPage(run, { viewport: { width: 1000, height: 900 } });
    await page.waitForFunction(() => (window.boardWaves.get(79) || []).length >= 5, null, { timeout: 20000 });
    await page.click("[data-testid=wave-live]");
    await drawn(page);
    // A switch-on in the window, after a level before it (the first level seen is no edge),
    // and its release.
    const rising = await page.evaluate(() => {
      const { start, end } = window.analyserWindow;
      return window.boardWaves.get(79).find(([t, l], i) => i > 0 && l === 1 && t > start + 1e8 && t + 1e9 < end - 1e8)[0];
    });
    const [at, row] = await page.evaluate((t) => [window.analyserX(t), window.analyserRows.find((r) => r.label === "gpio79")], rising);
    const canvas = await page.locator("[data-testid=wave]").boundingBox();
    // The edge is drawn: the trace's colour half-way between its levels, in the edge's column.
    const edge = await page.evaluate(([px, y]) => {
      const c = document.querySelector("[data-testid=wave]"), ratio = c.width / c.getBoundingClientRect().width;
      return [...c.getContext("2d").getImageData(Math.floor(px * ratio), Math.floor(y * ratio), 1, 1).data];
    }, [at, row.top + 14]);
    assert.deepEqual(edge.slice(0, 3), [0x5f, 0xd0, 0x68], `the edge's pixel ${edge}`);
    // A click beside the edge puts marker A on it; B goes to the next edge, the coil's release.
    await page.mouse.click(canvas.x + at + 3, canvas.y + row.top + 12);
    await page.click("[data-testid=edge-next]");
    await drawn(page);
    const a = (rising / 1e9).toFixed(6), b = ((rising + 1e9) / 1e9).toFixed(6);
    assert.equal(await page.locator("[data-testid=measure]").textContent(),
      `A ${a} s · B ${b} s · Δt 1.000000 s · 1/Δt 1.000 Hz`);
    // And back to where A stands: no time between them.
    await page.click("[data-testid=edge-previous]");
    await drawn(page);
    assert.match(await page.locator("[data-testid=measure]").textContent(), /Δt 0 ns$/);
    // Panned and zoomed as far as it goes, the window starts at 0 and ends at board time.
    await page.locator("[data-testid=wave]").focus();
    for (let i = 0; i < 40; i++) await page.keyboard.press("ArrowLeft");
    assert.equal((await page.evaluate(() => window.analyserWindow)).start, 0);
    for (let i = 0; i < 40; i++) await page.keyboard.press("-");
    for (let i = 0; i < 40; i++) await page.keyboard.press("ArrowRight");
    const [shown, now] = await page.evaluate(async () => [window.analyserWindow, (await (await fetch("/state")).json()).board.t_ns]);
    assert.ok(shown.start >= 0 && shown.end <= now + 1e9, `${JSON.stringify(shown)} at ${now}`);
    assert.ok(shown.span <= Math.max(now + 1e9, 5e9), `${JSON.stringify(shown)} at ${now}`);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the analyser's link downloads the run's value change dump, as --vcd writes it at the end", async () => {
  const run = await startBoard("relay", example("relay"), { args: ["--view-speed", "100", "--vcd", "run.vcd"], cwd: true });
  try {
    const page = await openPage(run);
    // Mid-run: the dump so far, which a viewer opens.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("[data-testid=wave-vcd]")]);
    assert.equal(download.suggestedFilename(), "simboard.vcd");
    const early = readFileSync(await download.path(), "utf8");
    assert.match(early, /^\$comment .*\$end\n\$timescale 1 us \$end\n\$scope module board \$end\n\$var wire 1 ! gpio79 \$end\n/);
    assert.equal(await commandEnded(run), 0);
    const [last] = await Promise.all([page.waitForEvent("download"), page.click("[data-testid=wave-vcd]")]);
    assert.equal(readFileSync(await last.path(), "utf8"), readFileSync(join(run.dir, "run.vcd"), "utf8"));
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the passive buzzer's card reads its tones while it sounds, at 5x and at 25x", async () => {
  // Under the virtual clock the tones are exact in board time: 500 Hz and 250 Hz in turn.
  const scenario = `[clock]\nmode = "virtual"\n`;
  for (const speed of ["5", "25"]) {
    const run = await startBoard("passivebuzzer", scenario, { args: ["--view-speed", speed, "--shell", "served"] });
    try {
      const page = await openPage(run);
      await page.waitForSelector("[data-testid=buzzer-tone]");
      await page.waitForFunction(() => (window.boardWaves.get(79) || []).length > 20, null, { timeout: 15000 });
      // What the card says, every 50 ms for 3 s.
      const said = await page.evaluate(async () => {
        const seen = [];
        for (let i = 0; i < 60; i++) {
          seen.push(document.querySelector("[data-testid=buzzer-tone]").textContent);
          await new Promise((r) => setTimeout(r, 50));
        }
        return seen;
      });
      const silent = said.filter((t) => t === "silent").length;
      assert.ok(silent <= 3, `${speed}x: ${said.join(", ")}`);
      for (const text of said.filter((t) => t !== "silent")) {
        const hz = Number(/^≈ (\d+) Hz$/.exec(text)?.[1]);
        assert.ok(hz >= 240 && hz <= 510, `${speed}x: ${text}`);
      }
      await page.close();
    } finally {
      await stopBoard(run);
    }
  }
});

test("the DHT12 card says what the product's reader prints of a temperature below 0", async () => {
  const scenario = `[clock]\nmode = "virtual"\n[[device]]\ntype = "dht12"\nline = 79\nhumidity = 40\ntemperature = -5\n`;
  const run = await startBoard("", scenario, { command: ["sh", "-c", "sleep 60"] });
  try {
    const page = await openPage(run);
    const reader = page.locator("[data-testid=dht12-reader-79]");
    await reader.waitFor();
    assert.match(await reader.textContent(), /temperature byte unsigned: below 0 °C it prints the magnitude \(at -5 °C it prints 5\)\. At -5 °C it prints 5\.$/);
    assert.equal(await reader.getAttribute("data-warn"), "1");
    await page.close();
  } finally {
    await stopBoard(run);
  }
});
