// The web process's memory over a long chat in the real window: the shell under a virtual display with the
// tests' signed-in peers (a fake cloud and the scripted model) drives 100 chat turns with the built-in agent
// through WebKitWebDriver, and reads the resident memory of the window's web process after the first turn
// and after the last one followed by a minute without input. Run by the window_bench wrapper that the build
// writes (inside dbus-run-session and xvfb-run). Environment: QUORVIA_BIN, QUORVIA_SHELL_PEERS_BIN,
// QUORVIA_SOURCE_DIR; WINDOW_BENCH_TURNS and WINDOW_BENCH_IDLE_S change the length.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.QUORVIA_SOURCE_DIR, "tests", "shell", "package.json"));
const { Builder, By, Key, until } = require("selenium-webdriver");

const kTurns = Number(process.env.WINDOW_BENCH_TURNS || 100);
const kIdleMs = Number(process.env.WINDOW_BENCH_IDLE_S || 60) * 1000;
const kTurnLimitMs = 120000;
// After a turn the page settles (its last drawing, the collection of the turn's garbage) before a reading.
const kSettleMs = 5000;

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-window-bench-"));
fs.mkdirSync(path.join(home, "config"), { recursive: true });
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, "config"),
  QUORVIA_DATA_DIR: path.join(home, "data"),
  NO_AT_BRIDGE: "1",
  DBUS_SESSION_BUS_ADDRESS: "",
};
const children = [];
const cleanUp = () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  fs.rmSync(home, { recursive: true, force: true });
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
const listening = async (port) => {
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => (s.end(), resolve(true))).on("error", () => resolve(false));
    });
    if (ok) return;
    await sleep(20);
  }
};
const childrenOf = (pid) => {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
};
const nameOf = (pid) => fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
const rssOf = (pid) => {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, "utf8")
    .split("\n")
    .find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]) / 1024;
};

try {
  const peers = spawn(process.env.QUORVIA_SHELL_PEERS_BIN, [], { env, stdio: ["ignore", "pipe", "inherit"] });
  children.push(peers);
  const ready = await new Promise((resolve, reject) => {
    let text = "";
    peers.stdout.on("data", (d) => {
      text += d;
      const line = /shell_peers_ready cloud=(\S+) anthropic=(\S+)/.exec(text);
      if (line) resolve(line);
    });
    peers.on("exit", (code) => reject(new Error(`shell_peers ended with ${code}`)));
  });
  const shellEnv = {
    ...env,
    QUORVIA_CLOUD_URL: ready[1],
    QUORVIA_ANTHROPIC_URL: ready[2],
    QUORVIA_TEST_AUTOMATION: "1",
  };
  const driverPort = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`], { env: shellEnv, stdio: "ignore" });
  children.push(driver);
  await listening(driverPort);
  const wd = await new Builder()
    .usingServer(`http://127.0.0.1:${driverPort}`)
    .withCapabilities({
      browserName: "quorvia",
      "webkitgtk:browserOptions": { binary: process.env.QUORVIA_BIN, args: [] },
    })
    .build();

  // The window's web process: the one web process under the shell.
  const shell = childrenOf(driver.pid).find((pid) => nameOf(pid) === "quorvia");
  const webProcess = () => {
    const found = childrenOf(shell).filter((pid) => nameOf(pid) === "WebKitWebProces");
    if (found.length !== 1) throw new Error(`expected one web process, found ${found.length}`);
    return found[0];
  };

  const box = await wd.wait(until.elementLocated(By.css('textarea[aria-label="Message"]')), kTurnLimitMs);
  await wd.wait(until.elementIsEnabled(box), kTurnLimitMs);
  // Counts each time the message box is disabled (a turn running), whatever element holds it by then.
  await wd.executeScript(() => {
    window.benchTurnsStarted = 0;
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.matches('textarea[aria-label="Message"]') && r.target.disabled) window.benchTurnsStarted++;
      }
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  });
  const turn = async (n) => {
    const field = await wd.findElement(By.css('textarea[aria-label="Message"]'));
    await field.sendKeys(`@quorvia hello ${n}`, Key.ENTER);
    const deadline = Date.now() + kTurnLimitMs;
    for (;;) {
      const done = await wd.executeScript(
        (k) => window.benchTurnsStarted >= k && !document.querySelector('textarea[aria-label="Message"]').disabled,
        n,
      );
      if (done) return;
      if (Date.now() > deadline) throw new Error(`turn ${n} did not end`);
      await sleep(50);
    }
  };

  const started = Date.now();
  await turn(1);
  await sleep(kSettleMs);
  const first = rssOf(webProcess());
  for (let n = 2; n <= kTurns; n++) await turn(n);
  const turnsMs = Date.now() - started;
  const afterTurns = rssOf(webProcess());
  await sleep(kIdleMs);
  const last = rssOf(webProcess());
  await wd.quit().catch(() => {});

  console.log(`window_bench: ${os.cpus().length} CPUs, ${kTurns} turns in ${(turnsMs / 1000).toFixed(1)} s`);
  console.log(
    `web process resident memory: ${first.toFixed(1)} MiB after the first turn, ` +
      `${afterTurns.toFixed(1)} MiB after ${kTurns} turns, ${last.toFixed(1)} MiB after ${kIdleMs / 1000} s idle`,
  );
  console.log(
    `window: rss first ${first.toFixed(1)} MiB, after ${kTurns} turns ${last.toFixed(1)} MiB, ratio ${(last / first).toFixed(2)}`,
  );
} finally {
  cleanUp();
}
