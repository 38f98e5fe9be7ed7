// SPDX-License-Identifier: MIT
// Starts a program on the simulated board with the live view, a headless browser, and plain
// HTTP requests to the view with every header in the test's hands.
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { test as nodeTest } from "node:test";
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const simboard = process.env.SIMBOARD_BIN;
const gpioDemo = process.env.GPIO_DEMO_BIN;
// The example programs: the PCF8591 demo and the DHT12 reader.
export const pcf8591Demo = process.env.PCF8591_DEMO_BIN;
export const dht12Read = process.env.DHT12_READ_BIN;
export const repository = new URL("../..", import.meta.url).pathname;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH (set CHROMIUM to its path)");
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// The browser for the tests, or why this host cannot run them: no simulated board for this
// user (BOARD_HOST_CHECK says why), or no browser that starts here.
export async function openBrowserOnBoardHost() {
  const check = process.env.BOARD_HOST_CHECK;
  if (check) {
    const result = spawnSync(check, [], { encoding: "utf8" });
    if (result.status !== 0) {
      return { problem: result.stdout.trim().replace(/^skipped: /, "") || `${check} failed` };
    }
  }
  try {
    return { browser: await launchBrowser() };
  } catch (error) {
    return { problem: `the browser does not start here: ${String(error.message).split("\n")[0]}` };
  }
}

// The browser and the `test` of one file: where the host gives no board or no browser, every
// test is skipped with the reason.
export async function browserTests() {
  const { browser, problem } = await openBrowserOnBoardHost();
  const test = (name, body) => nodeTest(name, { skip: problem ?? false }, body);
  return { browser, problem, test };
}

// Runs a command (by default `gpio_demo -s device`) under `simboard run --view`, resolving
// once the address is printed. `scenario` is a scenario's text, or { path } of a file, or null.
// With `log` the board writes its event log to run.log, which readLog() reads.
// With `cwd` it runs in its own folder, run.dir, where relative paths in `args` lie.
export function startBoard(device, scenario, { args = [], command = null, log = false, cwd = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "view-test-"));
  if (log) args = ["--log", join(dir, "run.log"), ...args];
  let scenarioArgs = [];
  if (scenario && typeof scenario === "object") {
    scenarioArgs = ["--scenario", scenario.path];
  } else if (scenario !== null && scenario !== undefined) {
    const scenarioPath = join(dir, "scenario.toml");
    writeFileSync(scenarioPath, scenario);
    scenarioArgs = ["--scenario", scenarioPath];
  }
  const child = spawn(simboard, ["run", "--view", ...args, ...scenarioArgs, "--",
    ...(command || [gpioDemo, "-s", device])], { stdio: ["ignore", "pipe", "pipe"], cwd: cwd ? dir : undefined });
  const run = { child, out: "", err: "", url: null, dir, log: join(dir, "run.log") };
  run.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.stdout.on("data", (d) => { run.out += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");  // a board that hangs must not hold the tests
      reject(new Error(`no address printed: ${run.err}`));
    }, 15000);
    child.stderr.on("data", (d) => {
      run.err += d;
      const m = /live view at (\S+)/.exec(run.err);
      if (m && !run.url) {
        run.url = m[1];
        const address = new URL(run.url);
        run.port = Number(address.port);
        run.token = address.searchParams.get("token");
        run.base = `http://127.0.0.1:${run.port}`;
        clearTimeout(timer);
        resolve(run);
      }
    });
    child.on("exit", (code) => reject(new Error(`simboard ended (${code}): ${run.err}`)));
  });
}

// The board's event log, one object an entry.
export function readLog(run) {
  return readFileSync(run.log, "utf8").trim().split("\n").filter((l) => l).map((l) => JSON.parse(l));
}

export async function stopBoard(run) {
  if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill("SIGTERM");
  const killer = setTimeout(() => run.child.kill("SIGKILL"), 10000);
  await run.exited;
  clearTimeout(killer);
  rmSync(run.dir, { recursive: true, force: true });
}

// Resolves once simboard has said that the command ended.
export async function commandEnded(run, timeout = 30000) {
  const start = Date.now();
  while (!/the command ended with status (\d+)/.test(run.err)) {
    if (Date.now() - start > timeout) throw new Error(`the command did not end: ${run.err}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return Number(/the command ended with status (\d+)/.exec(run.err)[1]);
}

// One request with exactly the headers given (Host included, unless given otherwise), the
// run's token added unless `token` is false.
export function request(run, path, { method = "GET", headers = {}, body = null, token = true } = {}) {
  const all = { Host: `127.0.0.1:${run.port}`, ...headers };
  if (token) all["X-Board-Token"] = run.token;
  if (body !== null) all["Content-Length"] = Buffer.byteLength(body);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: run.port, path, method, headers: all,
      setHost: false, agent: false, timeout: 10000 }, (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on("timeout", () => req.destroy(new Error(`no answer to ${method} ${path} in 10 s`)));
    req.on("error", reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

// A raw connection to the view, for requests no well-behaved client sends.
export function connect(run) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(run.port, "127.0.0.1", () => resolve(socket));
    socket.on("error", reject);
  });
}

// Everything the server sends on `socket` until it closes the connection.
export function readToClose(socket, timeout = 10000) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`the server kept the connection: ${text}`)), timeout);
    socket.on("data", (d) => { text += d; });
    socket.on("close", () => { clearTimeout(timer); resolve(text); });
  });
}

export async function boardState(run) {
  return JSON.parse((await request(run, "/state")).body);
}

// Waits for `text` to appear in the program output the page has taken, after position `from`.
export async function waitForOutput(page, text, from = 0, timeout = 20000) {
  await page.waitForFunction(([t, f]) => window.boardOutput.indexOf(t, f) >= 0,
    [text, from], { timeout, polling: 20 });
}

export async function outputLength(page) {
  return page.evaluate(() => window.boardOutput.length);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
