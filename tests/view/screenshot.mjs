// SPDX-License-Identifier: MIT
// Takes the README's picture of the live view: node screenshot.mjs OUT.png [DEVICE]
import { launchBrowser, startBoard, stopBoard } from "./board.mjs";

const [out = "live-view.png", device = "pushbotton"] = process.argv.slice(2);
const scenario = `[[line]]\nnumber = 79\nmodel = "level"\nlevel = 1\n`;
const browser = await launchBrowser();
const run = await startBoard(device, scenario);
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(run.url);
  await page.waitForFunction(() => window.boardOutput.includes("button is not pushed."), null, { timeout: 20000 });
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
