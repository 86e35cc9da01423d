// What the window benchmarks share: a fresh home for the program, a WebKitGTK window (the shell or the bare
// echo) started by its own WebKitWebDriver and ready once its page has the gateway, and readings of the
// processes under it. The wrappers that the build writes run the benchmarks inside dbus-run-session and
// xvfb-run; QUORVIA_SOURCE_DIR names the source tree, whose shell tests hold selenium-webdriver.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.QUORVIA_SOURCE_DIR, "tests", "shell", "package.json"));
export const webdriver = require("selenium-webdriver");

const kListenLimitMs = 60000;
const kGatewayLimitMs = 30000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fresh home under the temporary folder, with the program's data folder inside, and the environment that
// points the program at it; `extra(home)` adds to that environment.
export function benchHome(prefix, extra = () => ({})) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const data = path.join(home, "data");
  return { home, data, env: { ...process.env, HOME: home, QUORVIA_DATA_DIR: data, NO_AT_BRIDGE: "1", ...extra(home) } };
}

export const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// Waits until something accepts connections on `port`; fails when `child` ends first or after a minute.
export async function listening(port, child) {
  const until = Date.now() + kListenLimitMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => (s.end(), resolve(true))).on("error", () => resolve(false));
    });
    if (ok) return;
    if (child && (child.exitCode !== null || child.signalCode !== null))
      throw new Error(`${child.spawnfile} ended before it listened on port ${port}.`);
    if (Date.now() > until) throw new Error(`Nothing listened on port ${port} within ${kListenLimitMs / 1000} s.`);
    await sleep(20);
  }
}

// Waits until the window's document has the gateway (the first document of a session may still be loading).
export async function gatewayIn(wd) {
  const until = Date.now() + kGatewayLimitMs;
  while (!(await wd.executeScript("return !!window.gatewayReady"))) {
    if (Date.now() > until) throw new Error("The window never got its gateway.");
    await sleep(20);
  }
}

// Starts WebKitWebDriver with `env` and a session of `binary` under it (as browser `browserName`), and waits
// for the page's gateway. Answers the driver process, the session, when the session was asked for (Date.now())
// and the milliseconds from then to the gateway, WebDriver's session included.
export async function openWindow({ env, binary, browserName }) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
  try {
    await listening(port, driver);
    const launched = Date.now();
    const wd = await new webdriver.Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName, "webkitgtk:browserOptions": { binary, args: [] } })
      .build();
    await gatewayIn(wd);
    return { driver, wd, launched, readyMs: Date.now() - launched };
  } catch (e) {
    driver.kill();
    throw e;
  }
}

export const childrenOf = (pid) => {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
};
export const nameOf = (pid) => fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
// Resident memory of process `pid` in MiB (NaN when it is not reported).
export const rssOf = (pid) => {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, "utf8")
    .split("\n")
    .find((l) => l.startsWith("VmRSS:"));
  return line ? Number(line.split(/\s+/)[1]) / 1024 : NaN;
};
