// Round trips of `api_request` through the WebKit bridge of the real shell, beside the same loop through a bare
// WebKitGTK window that answers every command at once (webkit_echo) and the same requests as HTTP fetches to
// `quorvia-dev serve`, with the times to backend_ready and to first paint and the shell's resident memory.
// WebKit rounds the page's clock to 1 ms, so the bridge loops are timed whole and give a mean per round trip.
// The two bridges take turns in rounds of a quarter of the requests each, so that a change of the machine's
// load during the run weighs on both alike. The start-up figures are taken as the shell comes up, before the loops.
// Run by the bridge_bench wrapper that the build writes (inside xvfb-run and dbus-run-session). Environment:
// QUORVIA_BIN, QUORVIA_DEV_BIN, QUORVIA_ECHO_BIN.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { benchHome, childrenOf, freePort, openWindow, rssOf } from "./window_session.mjs";

const kRequests = Number(process.env.BRIDGE_BENCH_REQUESTS || 20000);
const kRounds = 4;
const kSettleMs = 3000;
const { home, data, env } = benchHome("quorvia-bench-");

const whole = (label, ms, count) => {
  console.log(
    `${label.padEnd(28)} ${(count / (ms / 1000)).toFixed(0).padStart(7)} round trips/s   ` +
      `mean ${((ms * 1000) / count).toFixed(1)} us   (${count} sequential GET /health, loop timed whole)`,
  );
};
const summary = (label, ms) => {
  const sorted = [...ms].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const total = ms.reduce((a, b) => a + b, 0);
  console.log(
    `${label.padEnd(28)} ${(ms.length / (total / 1000)).toFixed(0).padStart(7)} round trips/s   ` +
      `p50 ${at(0.5).toFixed(3)} ms   p99 ${at(0.99).toFixed(3)} ms   (${ms.length} sequential GET /health)`,
  );
};

// Sends `count` requests one after another through the page's gateway (waiting for it to be ready) and answers
// the whole loop's time in milliseconds.
const kLoop = `
  const count = arguments[0];
  const done = arguments[arguments.length - 1];
  (window.gatewayReady || Promise.reject(new Error("no gateway"))).then((gateway) => {
    let i = 0;
    const next = () => gateway.apiRequest("b" + i, "GET", "/health", "");
    let started = 0;
    gateway.apiResponse.connect(() => {
      if (++i < count) next();
      else done(performance.now() - started);
    });
    started = performance.now();
    next();
  }, (e) => done(String(e)));`;

// The shell, then the bare WebKitGTK echo, each started by its own WebDriver server.
const shell = await openWindow({
  env: { ...env, QUORVIA_TEST_AUTOMATION: "1" },
  binary: process.env.QUORVIA_BIN,
  browserName: "quorvia",
});
const { driver, wd } = shell;
const log = fs.readFileSync(path.join(data, "quorvia.log"), "utf8").split("\n");
const stamp = (name) => Date.parse(log.find((l) => l.includes(` ${name}`)).slice(0, 23) + "Z");
const paint = await wd.executeScript(
  "const p = performance.getEntriesByType('paint'); const n = performance.getEntriesByType('navigation')[0];" +
    "return [performance.timeOrigin, p.length ? p[0].startTime : null, n ? n.loadEventEnd : null]",
);
const echoWindow = await openWindow({ env, binary: process.env.QUORVIA_ECHO_BIN, browserName: "webkit_echo" });
const { driver: echoDriver, wd: echoWd } = echoWindow;

let bridge = 0;
let echo = 0;
const perRound = Math.ceil(kRequests / kRounds);
// Each loop is followed by a pause, so that what a loop leaves behind (the page collecting its garbage) ends
// before the other bridge's loop starts.
const settle = () => new Promise((resolve) => setTimeout(resolve, kSettleMs));
for (let round = 0; round < kRounds; round++) {
  bridge += await wd.executeAsyncScript(kLoop, perRound);
  await settle();
  echo += await echoWd.executeAsyncScript(kLoop, perRound);
  await settle();
}
const measured = perRound * kRounds;
await echoWd.quit().catch(() => {});
echoDriver.kill();

// The same requests over HTTP to the developer server.
const devPort = await freePort();
const dev = spawn(process.env.QUORVIA_DEV_BIN, ["serve", "--port", String(devPort)], { env, stdio: ["ignore", "pipe", "ignore"] });
// It serves once it prints the address to open; opening it gives the cookie each request then carries.
const address = await new Promise((resolve, reject) => {
  let text = "";
  dev.stdout.on("data", (d) => {
    text += d;
    const line = /^Open (\S+)\n/m.exec(text);
    if (line) resolve(line[1]);
  });
  dev.on("exit", (code) => reject(new Error(`quorvia-dev serve ended with ${code}`)));
});
const cookie = (await fetch(address, { redirect: "manual" })).headers.get("set-cookie").split(";")[0];
const http = [];
for (let i = 0; i < kRequests; i++) {
  const t = performance.now();
  await (await fetch(`http://127.0.0.1:${devPort}/health`, { headers: { Cookie: cookie } })).text();
  http.push(performance.now() - t);
}

console.log(`bridge_bench: ${os.cpus().length} CPUs`);
whole("api_request (WebKit bridge)", bridge, measured);
whole("echo (bare WebKitGTK)", echo, measured);
summary("fetch (quorvia-dev serve)", http);
console.log(
  `start to backend_ready       ${stamp("backend_ready") - stamp("desktop_starting")} ms after desktop_starting`,
);
const sinceStart = (ms) => `${(paint[0] + ms - stamp("desktop_starting")).toFixed(0)} ms after desktop_starting`;
if (paint[1] !== null) console.log(`first paint                  ${sinceStart(paint[1])}`);
else console.log(`first paint                  not reported by this WebKit; page load ended ${sinceStart(paint[2])}`);
console.log(`launch to page ready         ${shell.readyMs} ms (WebDriver session included)`);
const shells = childrenOf(driver.pid);
for (const pid of shells)
  console.log(`shell resident memory        ${rssOf(pid).toFixed(1)} MiB (pid ${pid}, web processes not counted)`);

await wd.quit().catch(() => {});
dev.kill("SIGTERM");
driver.kill();
fs.rmSync(home, { recursive: true, force: true });
console.log(
  `bridge: ours ${((bridge * 1000) / measured).toFixed(1)} us, echo ${((echo * 1000) / measured).toFixed(1)} us, ` +
    `ratio ${(bridge / echo).toFixed(2)}`,
);
