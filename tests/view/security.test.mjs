// SPDX-License-Identifier: MIT
// Who may use the live view, and what no client can do to it: each refusal as a client sees it.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import {
  browserTests, startBoard, stopBoard, request, connect, readToClose, boardState, sleep, commandEnded,
} from "./board.mjs";

const held = `[[line]]\nnumber = 79\nmodel = "level"\nlevel = 1\n`;
const { browser, problem, test } = await browserTests();
let run;
before(async () => {
  if (!problem) run = await startBoard("pushbotton", held);
});
after(async () => {
  if (run) await stopBoard(run);
  await browser?.close();
});

test("it answers only to its own loopback names and port", async () => {
  const cases = [
    [`127.0.0.1:${run.port}`, 200],
    [`localhost:${run.port}`, 200],
    [`[::1]:${run.port}`, 200],
    [`attacker.example:${run.port}`, 403],  // a name rebound to 127.0.0.1
    [`127.0.0.1:${run.port + 1}`, 403],
    ["127.0.0.1", 403],
  ];
  for (const [host, status] of cases) {
    const answer = await request(run, "/state", { headers: { Host: host } });
    assert.equal(answer.status, status, `Host: ${host}`);
  }
});

test("input from a page of another origin is refused, from its own page taken", async () => {
  const cases = [
    ["http://attacker.example", 403],
    [`http://127.0.0.1:${run.port + 1}`, 403],
    ["null", 403],
    [`http://127.0.0.1:${run.port}`, 200],
    [`http://localhost:${run.port}`, 200],
  ];
  for (const [origin, status] of cases) {
    const answer = await request(run, "/control", { method: "POST", headers: { Origin: origin },
      body: "line 79 level 1" });
    assert.equal(answer.status, status, `Origin: ${origin}`);
  }
});

test("a page on another port of 127.0.0.1 cannot drive the board, though the browser sends the cookie", async () => {
  // Same site for the browser (ports do not count), another origin for the Origin header.
  const other = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<script>fetch("http://127.0.0.1:${run.port}/control", { method: "POST", mode: "no-cors",
      credentials: "include", body: "line 79 level 0" }).finally(() => { document.title = "sent"; });</script>`);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const page = await browser.newPage();
  try {
    await page.goto(run.url);
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    await page.waitForFunction(() => document.title === "sent");
    await sleep(300);
    const line = (await boardState(run)).board.lines.find((l) => l.line === 79);
    assert.equal(line.level, 1);
  } finally {
    await page.close();
    other.close();
  }
});

test("the token becomes an HttpOnly, SameSite=Strict cookie and leaves the address", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    const answer = await page.goto(run.url);
    assert.equal(answer.status(), 200);
    await page.waitForFunction(() => !location.search);
    assert.equal(page.url(), `${run.base}/`);
    assert.equal(await page.evaluate(() => document.cookie), "");
    const cookies = await context.cookies(run.base);
    assert.deepEqual(cookies.map((c) => [c.name, c.value, c.httpOnly, c.sameSite]),
      [[`simboard-${run.port}`, run.token, true, "Strict"]]);
    // The cookie carries the page from then on: a reload, the stream and the input.
    assert.equal((await page.reload()).status(), 200);
    assert.equal(await page.evaluate(async () => (await fetch("/state")).status), 200);
    // The token alone opens the page only, not the rest.
    assert.equal((await request(run, `/state?token=${run.token}`, { token: false })).status, 403);
    assert.equal((await request(run, `/?token=${"0".repeat(32)}`, { token: false })).status, 403);
  } finally {
    await context.close();
  }
});

test("a body beyond 4 KB is refused before it is read, and one that hides its length too", async () => {
  const cases = [
    ["Content-Length: 52428800", "413"],
    ["Content-Length: 4097", "413"],
    ["Transfer-Encoding: chunked", "411"],
  ];
  for (const [header, status] of cases) {
    const socket = await connect(run);
    socket.write(`POST /control HTTP/1.1\r\nHost: 127.0.0.1:${run.port}\r\nX-Board-Token: ${run.token}\r\n` +
      `${header}\r\n\r\n`);
    // The answer comes, and the connection closes, though no byte of the body was sent.
    const answer = await readToClose(socket);
    assert.match(answer, new RegExp(`^HTTP/1.1 ${status} `), header);
  }
  const atLimit = await request(run, "/control", { method: "POST", body: "x".repeat(4096) });
  assert.equal(atLimit.status, 400);
  assert.match(atLimit.body, /^error: unknown command/);
});

test("pages beyond the cap are told to come back, and the rest of the view still answers", async () => {
  const streams = [];
  const open = () => new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port: run.port, path: "/events", agent: false,
      headers: { "X-Board-Token": run.token } }, (res) => resolve({ req, res }));
    req.on("error", reject);
  });
  // A stream whose page has gone is noticed at its next write: a place may take a moment to free.
  const openWhenFree = async () => {
    for (let i = 0; i < 50; ++i) {
      const stream = await open();
      streams.push(stream);
      if (stream.res.statusCode !== 503) return stream;
      await sleep(100);
    }
    throw new Error("no place for a stream");
  };
  try {
    for (let i = 0; i < 16; ++i) assert.equal((await openWhenFree()).res.statusCode, 200);
    const beyond = await open();
    streams.push(beyond);
    assert.equal(beyond.res.statusCode, 503);
    assert.equal(beyond.res.headers["retry-after"], "5");
    assert.equal((await request(run, "/state")).status, 200);
    assert.equal((await request(run, "/control", { method: "POST", body: "line 79 level 1" })).status, 200);
    // A page that leaves gives its place to the next.
    streams.shift().req.destroy();
    assert.equal((await openWhenFree()).res.statusCode, 200);
  } finally {
    for (const { req } of streams) req.destroy();
  }
});

test("sockets that trickle a request head, or send nothing, neither hold the view nor stay", async () => {
  const sockets = [];
  const closed = [];
  for (let i = 0; i < 40; ++i) {
    const socket = await connect(run);
    closed.push(new Promise((resolve) => socket.on("close", resolve)));
    sockets.push(socket);
    if (i % 2 === 0) socket.write("GET /state HTTP/1.1\r\nX-Slow: ");
  }
  const trickle = setInterval(() => {
    for (const [i, socket] of sockets.entries()) if (i % 2 === 0 && !socket.destroyed) socket.write("a");
  }, 300);
  try {
    for (let i = 0; i < 5; ++i) {
      assert.equal((await request(run, "/state")).status, 200);
      assert.equal((await request(run, "/control", { method: "POST", body: "line 79 level 1" })).status, 200);
      await sleep(200);
    }
    // The server gives every one of them up once its time for a head has passed.
    await Promise.race([Promise.all(closed),
      sleep(20000).then(() => { throw new Error("the server kept a slow socket"); })]);
  } finally {
    clearInterval(trickle);
    for (const socket of sockets) socket.destroy();
  }
});

test("the page and its text come with a policy that runs no script but its own", async () => {
  const page = await request(run, "/");
  const policy = page.headers["content-security-policy"];
  assert.match(policy, /default-src 'none'/);
  assert.match(policy, /script-src 'self'/);
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
  assert.match(policy, /frame-ancestors 'none'/);
  assert.equal(page.headers["x-content-type-options"], "nosniff");
});

test("a device name made of markup shows as text and runs nothing", async () => {
  const name = `<img src=x onerror="window.injected=1"><b id=bold>x</b>`;
  const named = await startBoard(name, null);
  const page = await browser.newPage();
  try {
    await commandEnded(named);
    await page.goto(named.url);
    await page.waitForFunction((n) => document.getElementById("command").textContent.includes(n), name);
    await page.waitForFunction((n) => window.boardOutput.includes(n), name);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.locator("#bold, img").count(), 0);
  } finally {
    await page.close();
    await stopBoard(named);
  }
});

test("a second board cannot take a port the first listens on", async () => {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const port = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
  const first = await startBoard("pushbotton", held, { args: ["--view-port", String(port)] });
  try {
    await assert.rejects(startBoard("pushbotton", held, { args: ["--view-port", String(port)] }),
      new RegExp(`simboard ended \\(1\\): simboard: cannot listen on 127.0.0.1:${port}: Address already in use`));
    assert.equal((await request(first, "/state")).status, 200);
  } finally {
    await stopBoard(first);
  }
});
