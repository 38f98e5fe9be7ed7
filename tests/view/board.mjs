// SPDX-License-Identifier: MIT
// Starts gpio_demo on the simulated board with the live view, and a headless browser.
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const simboard = process.env.SIMBOARD_BIN;
const gpioDemo = process.env.GPIO_DEMO_BIN;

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

// Runs `gpio_demo -s device` under `simboard run --view`, resolving once the address is printed.
export function startBoard(device, scenario) {
  const dir = mkdtempSync(join(tmpdir(), "view-test-"));
  const scenarioPath = join(dir, "scenario.toml");
  writeFileSync(scenarioPath, scenario);
  const child = spawn(simboard, ["run", "--view", "--scenario", scenarioPath, "--", gpioDemo, "-s", device],
    { stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, out: "", err: "", url: null, dir };
  child.stdout.on("data", (d) => { run.out += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed: ${run.err}`)), 15000);
    child.stderr.on("data", (d) => {
      run.err += d;
      const m = /live view at (\S+)/.exec(run.err);
      if (m && !run.url) {
        run.url = m[1];
        clearTimeout(timer);
        resolve(run);
      }
    });
    child.on("exit", (code) => reject(new Error(`simboard ended (${code}): ${run.err}`)));
  });
}

export function stopBoard(run) {
  if (run.child.exitCode === null) run.child.kill("SIGTERM");
  rmSync(run.dir, { recursive: true, force: true });
}

// Waits for `text` to appear in the program output the page has taken, after position `from`.
export async function waitForOutput(page, text, from = 0, timeout = 20000) {
  await page.waitForFunction(([t, f]) => window.boardOutput.indexOf(t, f) >= 0,
    [text, from], { timeout, polling: 20 });
}

export async function outputLength(page) {
  return page.evaluate(() => window.boardOutput.length);
}
