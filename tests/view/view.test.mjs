// SPDX-License-Identifier: MIT
// The live view in a real browser: the token, a held button, the LEDs in order, the knob.
import { test as nodeTest, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowserOnBoardHost, startBoard, stopBoard, waitForOutput, outputLength } from "./board.mjs";

const button = `[[line]]\nnumber = 79\nmodel = "level"\nlevel = 1\n`;
// Where the host gives no board or no browser, every test is skipped with the reason.
const { browser, problem } = await openBrowserOnBoardHost();
after(async () => { await browser?.close(); });
const test = (name, body) => nodeTest(name, { skip: problem ?? false }, body);

test("the page needs the run's token, and so does every request", async () => {
  const run = await startBoard("pushbotton", button);
  try {
    const base = run.url.replace(/\/\?token=.*/, "");
    const token = new URL(run.url).searchParams.get("token");
    assert.equal((await fetch(`${base}/`)).status, 403);
    assert.equal((await fetch(`${base}/?token=${"0".repeat(token.length)}`)).status, 403);
    for (const path of ["/events", "/state", "/waves.vcd", "/stream.js"]) {
      assert.equal((await fetch(`${base}${path}`)).status, 403, path);
    }
    assert.equal((await fetch(`${base}/control`, { method: "POST", body: "line 79 press" })).status, 403);
    const page = await browser.newPage();
    const response = await page.goto(run.url);
    assert.equal(response.status(), 200);
    await page.waitForSelector("[data-testid=hold-79]");
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("holding the page's button makes the push button test report it", async () => {
  const run = await startBoard("pushbotton", button);
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    await waitForOutput(page, "button is not pushed.");
    const hold = page.locator("[data-testid=hold-79]");
    const box = await hold.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const pressedAt = await outputLength(page);
    await page.mouse.down();
    await waitForOutput(page, "button is pushed.", pressedAt);
    const releasedAt = await outputLength(page);
    await page.mouse.up();
    await waitForOutput(page, "button is not pushed.", releasedAt);
    const output = await page.evaluate(() => window.boardOutput);
    // What the person sees: the pane shows the run's latest lines.
    await page.waitForFunction(() => document.getElementById("output").textContent.endsWith(window.boardOutput.slice(-30)));
    assert.equal(output.slice(0, pressedAt).includes("button is pushed."), false);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the two-colour LED lights the page's LEDs in the program's order", async () => {
  const run = await startBoard("twocolor", "");
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    await page.waitForSelector("[data-testid=led-82]");
    // Every state the two LEDs show, as the page changes them.
    await page.evaluate(() => {
      window.ledStates = [];
      const a = document.querySelector("[data-testid=led-79]");
      const b = document.querySelector("[data-testid=led-82]");
      const note = () => {
        const s = `${a.dataset.level}${b.dataset.level}`;
        if (window.ledStates[window.ledStates.length - 1] !== s) window.ledStates.push(s);
      };
      new MutationObserver(note).observe(a, { attributes: true });
      new MutationObserver(note).observe(b, { attributes: true });
    });
    // first 1 second 0; first 0 second 1; both 1; both 0 — as the writes go, line by line.
    const cycle = ["10", "00", "01", "11", "01", "00"].join(",");
    await page.waitForFunction((c) => window.ledStates.join(",").includes(c), cycle,
      { timeout: 30000, polling: 50 });
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("turning the page's knob gives the right and the left message", async () => {
  const run = await startBoard("rotary", `[[device]]\ntype = "rotary-encoder"\n`);
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    await waitForOutput(page, "sw is 1, clk is 1, and dt is 1");
    const beforeRight = await outputLength(page);
    await page.click("[data-testid=turn-right]");
    await waitForOutput(page, "the device rotary is turnning right", beforeRight);
    const beforeLeft = await outputLength(page);
    await page.click("[data-testid=turn-left]");
    await waitForOutput(page, "the device rotary is turnning left", beforeLeft);
    const output = await page.evaluate(() => window.boardOutput);
    assert.equal(output.slice(beforeRight, beforeLeft).includes("turnning left"), false);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("ten tabs of one board in one browser are all live, and any of them drives it", async () => {
  const run = await startBoard("pushbotton", button);
  // One browser profile: six connections to a host at most, shared by its tabs.
  const context = await browser.newContext();
  try {
    const pages = [];
    for (let i = 0; i < 10; i++) {
      const page = await context.newPage();
      await page.goto(run.url, { timeout: 10000 });
      pages.push(page);
    }
    for (const page of pages) {
      await page.waitForFunction(() => document.getElementById("status").textContent === "live", null, { timeout: 10000 });
    }
    // Each tab follows the run from here on: the button held from the last shows in all.
    const from = await Promise.all(pages.map((page) => outputLength(page)));
    const hold = pages[9].locator("[data-testid=hold-79]");
    await hold.hover();
    await pages[9].mouse.down();
    await Promise.all(pages.map((page, i) => waitForOutput(page, "button is pushed.", from[i], 15000)));
    await pages[9].mouse.up();
    // The first tab closed, the rest go on.
    await pages[0].close();
    const later = await Promise.all(pages.slice(1).map((page) => outputLength(page)));
    await Promise.all(pages.slice(1).map((page, i) => page.waitForFunction((n) => window.boardOutput.length > n,
      later[i], { timeout: 10000 })));
  } finally {
    await context.close();
    await stopBoard(run);
  }
});
