// SPDX-License-Identifier: MIT
// Traffic beside the lines: each I2C message in the event log and in the analyser's I2C row,
// and the DHT12's answers read from its line.
import { after } from "node:test";
import assert from "node:assert/strict";
import { browserTests, startBoard, stopBoard, repository, pcf8591Demo, dht12Read, readLog, boardState } from "./board.mjs";

const { browser, test } = await browserTests();
after(async () => { await browser?.close(); });
const example = (name) => ({ path: `${repository}examples/scenarios/${name}.toml` });

test("the PCF8591 demo's transfers show in the log with address, direction and bytes, and in the analyser", async () => {
  // As the README runs it: the shipped scenario, the demo on real time.
  const run = await startBoard("", example("pcf8591"), { command: [pcf8591Demo], log: true });
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    // The default filter shows the bus: the address the demo sets, its control byte, the
    // conversions it reads (the first the power-on 0x80, then 25 degrees' code 128 = 0x80).
    await page.waitForFunction(() => /i2c 0x48 +read 64 bytes: 80 80/.test(document.getElementById("log").textContent),
      null, { timeout: 20000 });
    const lines = (await page.locator("[data-testid=log]").textContent()).split("\n");
    assert.ok(lines.some((l) => /^ *0\.\d{3} s  i2c-0 +ioctl I2C_SLAVE 0x48$/.test(l)), lines.join("\n"));
    assert.ok(lines.some((l) => /^ *\d+\.\d{3} s  i2c 0x48 +write 1 byte: 40$/.test(l)), lines.join("\n"));
    const read = lines.find((l) => /i2c 0x48 +read/.test(l));
    assert.match(read, /^ *\d+\.\d{3} s  i2c 0x48 +read 64 bytes: (80 ){16}…$/);
    // The address's own filter keeps its messages only.
    await page.selectOption("[data-testid=log-line]", "i2c:72");
    await page.selectOption("[data-testid=log-kind]", "i2c");
    await page.waitForFunction(() => {
      const text = document.getElementById("log").textContent;
      return text && text.split("\n").every((l) => / i2c 0x48 +(read|write) /.test(l));
    });
    // The analyser's I2C row: each message where the board logged it, read out at the cursor.
    await page.waitForFunction(() => window.boardI2c.length >= 4, null, { timeout: 10000 });
    const transfers = await page.evaluate(() => window.boardI2c.slice(0, 4));
    const messages = readLog(run).filter((e) => e.op === "i2c_write" || e.op === "i2c_read");
    assert.deepEqual(transfers.map((m) => [m.t, m.addr, m.read, m.data.length]),
      messages.slice(0, 4).map((e) => [e.t_ns, e.addr, e.op === "i2c_read", e.data.length]));
    await page.click("[data-testid=wave-live]");
    const row = await page.evaluate(() => window.analyserRows.find((r) => r.label === "I2C 0x48"));
    assert.ok(row, "an I2C row for 0x48");
    const last = await page.evaluate(() => window.boardI2c[window.boardI2c.length - 1]);
    const at = await page.evaluate((t) => window.analyserX(t), last.t);
    const canvas = await page.locator("[data-testid=wave]").boundingBox();
    await page.mouse.move(canvas.x + at + 1, canvas.y + row.top + 12);
    assert.match(await page.locator("[data-testid=readout]").textContent(), /I2C 0x48 [RW] [0-9a-f ]+/);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("on a board whose adapter is bus 1 the log and the converter's card name i2c-1", async () => {
  const run = await startBoard("", example("pcf8591-bus1"), { command: [pcf8591Demo, "--i2c-bus", "1"] });
  try {
    const page = await browser.newPage();
    await page.goto(run.url);
    await page.waitForFunction(() => /i2c 0x48 +read 64 bytes/.test(document.getElementById("log").textContent),
      null, { timeout: 20000 });
    const lines = (await page.locator("[data-testid=log]").textContent()).split("\n");
    assert.ok(lines.some((l) => /^ *0\.\d{3} s  i2c-1 +ioctl I2C_SLAVE 0x48$/.test(l)), lines.join("\n"));
    assert.ok(!lines.some((l) => /i2c-0/.test(l)), lines.join("\n"));
    assert.match(await page.locator("body").textContent(), /PCF8591 · I2C 0x48 on i2c-1/);
    assert.equal((await boardState(run)).board.i2c_bus, 1);
    await page.close();
  } finally {
    await stopBoard(run);
  }
});

test("the DHT12's answer is read from its line: five bytes, humidity, temperature and checksum", async () => {
  const cases = [
    // humidity, temperature, checksum: the bytes the sensor sends, as its datasheet gives them
    ["55.0", "23.0", "good", "37 00 17 00 4e · humidity 55.0 % · temperature 23.0 °C · checksum 4e good"],
    ["40.5", "-5.2", "wrong", "28 05 05 82 b5 · humidity 40.5 % · temperature -5.2 °C · checksum b5 wrong"],
  ];
  for (const [humidity, temperature, checksum, text] of cases) {
    const scenario = `[clock]\nmode = "virtual"\n[[device]]\ntype = "dht12"\nline = 79\nhumidity = ${humidity}\n` +
      `temperature = ${temperature}\nchecksum = "${checksum}"\n`;
    const run = await startBoard("", scenario, { command: [dht12Read, "79"] });
    try {
      const page = await browser.newPage();
      await page.goto(run.url);
      const answer = page.locator("[data-testid=dht12-answer-79]");
      await page.waitForFunction(() => /^last answer/.test(document.querySelector("[data-testid=dht12-answer-79]")?.textContent),
        null, { timeout: 20000 });
      assert.match(await answer.textContent(), new RegExp(`^last answer, at \\d+\\.\\d{3} s: ${text}$`));
      await page.close();
    } finally {
      await stopBoard(run);
    }
  }
});
