// SPDX-License-Identifier: MIT
// Takes the README's picture of the live view from a shipped example, the button held from
// the page: node screenshot.mjs OUT.png
import { launchBrowser, startBoard, stopBoard, repository } from "./board.mjs";

const [out = "live-view.png"] = process.argv.slice(2);
const browser = await launchBrowser();
const run = await startBoard("pushbotton", { path: `${repository}examples/scenarios/pushbotton.toml` });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  await page.goto(run.url);
  await page.waitForFunction(() => window.boardOutput.includes("button is not pushed."), null, { timeout: 20000 });
  await page.waitForTimeout(1000);
  const hold = await page.locator("[data-testid=hold-79]").boundingBox();
  await page.mouse.move(hold.x + hold.width / 2, hold.y + hold.height / 2);
  await page.mouse.down();
  await page.waitForTimeout(1500);
  await page.screenshot({ path: out, fullPage: true });
  await page.mouse.up();
} finally {
  await stopBoard(run);
  await browser.close();
}
