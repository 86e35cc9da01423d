// The web process's memory over a long chat in the real window: the shell under a virtual display with the
// tests' signed-in peers (a fake cloud and the scripted model) drives 100 chat turns with the built-in agent
// through WebKitWebDriver, and reads the resident memory of the window's web process after the first turn
// and after the last one followed by a minute without input. Run by the window_bench wrapper that the build
// writes (inside dbus-run-session and xvfb-run). Environment: QUORVIA_BIN, QUORVIA_SHELL_PEERS_BIN,
// QUORVIA_SOURCE_DIR; WINDOW_BENCH_TURNS and WINDOW_BENCH_IDLE_S change the length.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { benchHome, childrenOf, nameOf, openWindow, rssOf, sleep, webdriver } from "./window_session.mjs";

const { By, Key, until } = webdriver;

const kTurns = Number(process.env.WINDOW_BENCH_TURNS || 100);
const kIdleMs = Number(process.env.WINDOW_BENCH_IDLE_S || 60) * 1000;
const kTurnLimitMs = 120000;
// After a turn the page settles (its last drawing, the collection of the turn's garbage) before a reading.
const kSettleMs = 5000;

const { home, env } = benchHome("quorvia-window-bench-", (at) => ({
  XDG_CONFIG_HOME: path.join(at, "config"),
  DBUS_SESSION_BUS_ADDRESS: "",
}));
fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
const children = [];
const cleanUp = () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  fs.rmSync(home, { recursive: true, force: true });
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
  const { driver, wd } = await openWindow({ env: shellEnv, binary: process.env.QUORVIA_BIN, browserName: "quorvia" });
  children.push(driver);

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
