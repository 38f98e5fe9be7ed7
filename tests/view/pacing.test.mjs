// SPDX-License-Identifier: MIT
// Runs that stay watchable: the virtual clock paced to real time, held, stepped; a command
// that waits for its page; the run as it ended, for as long as the board is left open.
import { after } from "node:test";
import assert from "node:assert/strict";
import { browserTests, startBoard, stopBoard, request, boardState, sleep, commandEnded, repository,
  waitForOutput, readLog } from "./board.mjs";

const relay = { path: `${repository}examples/scenarios/relay.toml` };
const { browser, problem, test } = await browserTests();
after(async () => { await browser?.close(); });

async function boardTime(run) {
  return (await boardState(run)).board.t_ns;
}

// Board time and wall time over the same stretch, as the view's state shows them.
async function measure(run, ms) {
  const startWall = performance.now();
  const start = await boardTime(run);
  await sleep(ms);
  const end = await boardTime(run);
  return [(end - start) / 1e6, performance.now() - startWall];
}

test("under the view the virtual clock keeps to wall time, and to the speed the page sets", async () => {
  const run = await startBoard("relay", relay);
  try {
    // The first second's state is taken every 100 ms: measure over seconds, not instants.
    const [board, wall] = await measure(run, 3000);
    assert.ok(Math.abs(board / wall - 1) < 0.05, `${board} ms of board time in ${wall} ms`);
    assert.equal((await request(run, "/clock", { method: "POST", body: "speed 4" })).status, 200);
    const [fast, fastWall] = await measure(run, 2000);
    assert.ok(Math.abs(fast / fastWall / 4 - 1) < 0.08, `${fast} ms of board time in ${fastWall} ms at 4x`);
    assert.equal((await boardState(run)).pace.speed, 4);
  } finally {
    await stopBoard(run);
  }
});

test("a paused clock stands still, and a step moves it on by exactly the step", async () => {
  const run = await startBoard("relay", relay);
  try {
    assert.equal((await request(run, "/clock", { method: "POST", body: "pause" })).status, 200);
    // A program behind the pace when it was paused (a busy machine) still catches up with
    // where the pace stood; from there board time stands still.
    let paused = await boardTime(run);
    for (let tries = 0; tries < 50; ++tries) {
      await sleep(200);
      const now = await boardTime(run);
      if (now === paused) break;
      paused = now;
    }
    await sleep(500);
    assert.equal(await boardTime(run), paused);
    assert.equal((await boardState(run)).pace.paused, true);
    assert.equal((await request(run, "/clock", { method: "POST", body: "step 0.25" })).status, 200);
    // The program's sleep takes the step when it next runs, however busy the machine.
    let stepped = await boardTime(run);
    for (let tries = 0; stepped < paused + 250e6 && tries < 200; ++tries) {
      await sleep(50);
      stepped = await boardTime(run);
    }
    assert.equal(stepped, paused + 250e6);
    await sleep(300);
    assert.equal(await boardTime(run), paused + 250e6);
    assert.equal((await request(run, "/clock", { method: "POST", body: "resume" })).status, 200);
    await sleep(300);
    assert.ok(await boardTime(run) > paused + 250e6);
  } finally {
    await stopBoard(run);
  }
});

test("the clock refuses what it cannot do, with the reason", async () => {
  const run = await startBoard("relay", relay);
  const real = await startBoard("pushbotton", "");
  try {
    const cases = [
      [run, "speed 0.05", 400, /^error: the speed goes from 0.1 to 100/],
      [run, "speed 101", 400, /^error: the speed goes from 0.1 to 100/],
      [run, "speed fast", 400, /^error: the clock takes/],
      [run, "step 1", 400, /^error: board time steps only while it is paused/],
      [real, "pause", 409, /^error: the run keeps real time/],
    ];
    for (const [board, body, status, answer] of cases) {
      const reply = await request(board, "/clock", { method: "POST", body });
      assert.equal(reply.status, status, body);
      assert.match(reply.body, answer, body);
    }
  } finally {
    await stopBoard(run);
    await stopBoard(real);
  }
});

test("with --view-wait the command starts when the page opens", async () => {
  const run = await startBoard("relay", relay, { args: ["--view-wait"] });
  try {
    await sleep(1000);
    const before = await boardState(run);
    assert.equal(before.board.t_ns, 0);
    assert.equal(before.board.lines.length, 0);
    assert.equal(run.out, "");
    const page = await browser.newPage();
    await page.goto(run.url);
    await waitForOutput(page, "the device relay is active.");
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("after the command ends the view serves the run as it ended until it is stopped", async () => {
  const run = await startBoard("relay", relay, { args: ["--view-speed", "100"] });
  try {
    assert.equal(await commandEnded(run), 0);
    await sleep(1000);
    const page = await browser.newPage();
    await page.goto(run.url);
    await page.waitForFunction(() => /ended with status 0/.test(document.getElementById("status").textContent));
    // The whole run: every switch-on printed, the line as it was left, its waveform.
    const output = await page.evaluate(() => window.boardOutput);
    assert.equal(output.split("the device relay is active.").length - 1, 10);
    const state = await boardState(run);
    assert.equal(state.status, 0);
    assert.deepEqual(state.board.lines.map((l) => [l.line, l.direction, l.level]), [[79, "out", 0]]);
    await page.waitForFunction(() => (window.boardWaves.get(79) || []).length >= 20);
    await page.close();
    assert.equal(run.child.exitCode, null);
  } finally {
    await stopBoard(run);
  }
  assert.equal(run.child.exitCode, 0);
});

test("a stop signal to a paused run lets board time run: the relay is switched off and the run ends with the signal", async () => {
  const run = await startBoard("relay", relay, { log: true });
  try {
    // Paused with the coil energised, as a person holds a run to look at it.
    for (let tries = 0; !(await boardState(run)).board.lines.some((l) => l.line === 79 && l.level === 1); ++tries) {
      assert.ok(tries < 200, "the coil is energised within 10 s");
      await sleep(50);
    }
    assert.equal((await request(run, "/clock", { method: "POST", body: "pause" })).status, 200);
    await sleep(500);
    const startedAt = performance.now();
    run.child.kill("SIGTERM");
    assert.equal(await run.exited, 143);
    assert.ok(performance.now() - startedAt < 4000, "it ends well within the 5 s grace");
    assert.doesNotMatch(run.err, /did not end within 5 s/);
    const writes = readLog(run).filter((e) => e.op === "write" && e.path === "/sys/class/gpio/gpio79/value");
    assert.equal(writes[writes.length - 1].bytes, "0\n");
  } finally {
    await stopBoard(run);
  }
});

test("a stop signal with a page open: the page shows the run as it ended before the view goes", async () => {
  const run = await startBoard("relay", relay);
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    await page.waitForFunction(() => document.querySelector("[data-testid=relay-coil]")?.dataset.level === "1",
      null, { timeout: 15000 });
    run.child.kill("SIGTERM");
    assert.equal(await run.exited, 143);
    // The view is gone; the page holds what it was last sent.
    assert.equal(await page.locator("#status").textContent(), "the command ended with status 143");
    assert.equal(await page.locator("[data-testid=relay-coil]").getAttribute("data-level"), "0");
    assert.match(await page.locator("[data-testid=relay]").textContent(), /^released/);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the page shows the pace achieved beside the one asked, and a speed the menu does not list", async () => {
  // The relay's 20 s take 5 s at 4×, from the page's opening on, long enough to measure on a
  // loaded machine (at 20× the run could end before a slow page first drew).
  const run = await startBoard("relay", relay, { args: ["--view-speed", "4", "--view-wait"] });
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    await page.waitForSelector("#pace:not([hidden])");
    assert.equal(await page.locator("[data-testid=speed]").inputValue(), "4");
    assert.equal(await page.locator("[data-testid=speed] option:checked").textContent(), "4×");
    // The relay keeps up: what it achieves is what was asked.
    await page.waitForFunction(() => /4× asked, [\d.]+× achieved/.test(document.getElementById("clock").textContent),
      null, { timeout: 10000 });
    const { achieved } = (await boardState(run)).pace;
    assert.ok(Math.abs(achieved / 4 - 1) < 0.15, `${achieved}× achieved of 4×`);
    assert.equal(await page.locator("[data-testid=pace-note]").isHidden(), true);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("a program that cannot keep up is told so, with what helps", async () => {
  // Each sleep a process of its own: a millisecond of real time or more for one of board time.
  const run = await startBoard("", `[clock]\nmode = "virtual"\n`,
    { args: ["--view-speed", "100"], command: ["sh", "-c", "while :; do sleep 0.001; done"] });
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    const note = page.locator("[data-testid=pace-note]");
    await note.waitFor({ state: "visible", timeout: 10000 });
    assert.match(await note.textContent(),
      /^The program cannot keep up with 100×: board time runs at [\d.]+× of real time; .*--shell served/);
    const { achieved } = (await boardState(run)).pace;
    assert.ok(achieved < 90, `${achieved}× achieved`);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});
