// The real desktop program under a virtual display (the test runs inside xvfb-run and dbus-run-session),
// with its own data folder and XDG folders whose default browser only writes down what it was asked to
// open. The page is driven through WebKitWebDriver.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { By, Key, until } from "selenium-webdriver";
import { freePort } from "../support/ports.mjs";
import { bin, located, makeHome, startDriver, started, within } from "./support.mjs";

const sourceDir = process.env.QUORVIA_SOURCE_DIR;
const devBin = process.env.QUORVIA_DEV_BIN;
const peersBin = process.env.QUORVIA_SHELL_PEERS_BIN;
// The limit of a wait for something that will happen: it only ends a hang, so it is generous (a busy
// machine, or a build under the sanitizers, runs the program many times slower).
const hang = 120000;
const startLine =
  /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quorvia_desktop: desktop_starting version="1\.0\.0" log=/;

// Resolves once `check()` holds, re-checking whenever something changes in `dir` and every 50 ms (a folder
// made under `dir` is watched only some time after it appears, so its first changes can pass unseen); fails
// after `ms`.
function waitFor(dir, check, ms = hang) {
  return new Promise((resolve, reject) => {
    const watcher = fs.watch(dir, { recursive: true }, () => probe());
    const tick = setInterval(() => probe(), 50);
    const stop = () => {
      clearTimeout(timer);
      clearInterval(tick);
      watcher.close();
    };
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`timed out waiting in ${dir}`));
    }, ms);
    const probe = () => {
      let value;
      try {
        value = check();
      } catch {
        value = undefined;
      }
      if (value) {
        stop();
        resolve(value);
      }
    };
    probe();
  });
}

// For what no file change announces, such as a process ending: looks every 10 ms until `check` holds.
function pollUntil(check, ms) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const look = () => {
      if (check()) return resolve();
      if (Date.now() > deadline) return reject(new Error(`still waiting after ${ms} ms`));
      setTimeout(look, 10);
    };
    look();
  });
}

// A file that is not there reads as empty, as does a process's /proc entry that goes away while it is read.
const read = (file) => {
  try {
    return fs.readFileSync(file, "utf8");
  } catch (e) {
    if (e.code === "ENOENT" || e.code === "ESRCH") return "";
    throw e;
  }
};
const lines = (file) => read(file).split("\n").filter(Boolean);


function run(h, args = []) {
  const child = spawn(bin, args, { env: h.env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "", exit: null };
  child.stdout.on("data", (d) => (out.stdout += d));
  child.stderr.on("data", (d) => (out.stderr += d));
  out.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve((out.exit = { code, signal }))));
  out.child = child;
  started.add(child);
  return out;
}

// The run's backend_ready, in a log that no longer holds `previous` (the first line of an earlier run).
const ready = (h, previous) =>
  waitFor(h.home, () => {
    const log = lines(h.log);
    return log[0] !== previous && log.some((l) => l.includes(" backend_ready "));
  });

test("start-up logs its own lines, opens the backend first and quits cleanly", async () => {
  const h = makeHome();
  let previous;
  for (let round = 0; round < 2; round++) {
    const p = run(h);
    await ready(h, previous);
    const log = lines(h.log);
    assert.match(log[0], startLine);
    assert.ok(log[0].endsWith(`log=${h.log}`));
    previous = log[0];
    assert.equal(log.filter((l) => l.includes("desktop_starting")).length, 1, "a restart keeps only its own lines");
    assert.ok(log.findIndex((l) => l.includes(" backend_ready data_dir=")) > 0);
    assert.equal((fs.statSync(h.data).mode & 0o777).toString(8), "700");
    assert.equal((fs.statSync(h.log).mode & 0o777).toString(8), "600");
    p.child.kill("SIGTERM");
    assert.deepEqual(await p.exited, { code: 0, signal: null }, p.stderr);
    assert.ok(lines(h.log).some((l) => l.includes(" desktop_quitting")));
    assert.ok(!lines(h.log).some((l) => l.includes(" shutdown_timed_out")), "the backend stopped within the shutdown limit");
    assert.equal(p.stderr, "", "nothing on standard error off a terminal");
  }
});

// Runs the program on a terminal (`script` gives it one and copies what it writes there to its own
// output) until `until()` holds in its home, then quits it; what the terminal showed and the exit status.
async function onTerminal(h, env, until) {
  // `exec`, so that the terminal's one child is the program whatever shell `script` starts it with.
  const term = spawn("script", ["-qfec", `exec '${bin}'`, "/dev/null"], { env, stdio: ["ignore", "pipe", "ignore"] });
  started.add(term);
  let text = "";
  term.stdout.on("data", (d) => (text += d));
  // "close" comes once the terminal's output is all read, after the exit.
  const ended = new Promise((resolve) => term.on("close", resolve));
  await waitFor(h.home, until);
  const [pid] = fs
    .readdirSync(`/proc/${term.pid}/task`)
    .flatMap((t) => read(`/proc/${term.pid}/task/${t}/children`).split(" ").filter(Boolean));
  process.kill(Number(pid), "SIGTERM");
  const code = await ended;
  return { text, code };
}

test("standard error gets the lines only on a terminal, coloured unless NO_COLOR holds a text", async () => {
  const cases = [
    { noColor: undefined, colour: true },
    { noColor: "", colour: true },
    { noColor: "1", colour: false },
  ];
  for (const c of cases) {
    const h = makeHome();
    const env = { ...h.env };
    if (c.noColor === undefined) delete env.NO_COLOR;
    else env.NO_COLOR = c.noColor;
    const { text } = await onTerminal(h, env, () => lines(h.log).some((l) => l.includes(" backend_ready ")));
    assert.match(text, /desktop_starting/, `NO_COLOR=${c.noColor}`);
    assert.equal(text.includes("\x1b["), c.colour, `NO_COLOR=${c.noColor}`);
    assert.ok(!read(h.log).includes("\x1b["), "the file never has colours");
  }
});

test("a folder in place of the log file does not stop start-up", async () => {
  const h = makeHome();
  fs.mkdirSync(h.log, { recursive: true });
  const { text, code } = await onTerminal(h, { ...h.env, NO_COLOR: "1" }, () =>
    fs.existsSync(path.join(h.data, "quorvia.db")),
  );
  assert.equal(code, 0);
  assert.match(text, /INFO quorvia_desktop: desktop_starting version="1\.0\.0" log=none\r?\n/);
  assert.ok(fs.statSync(h.log).isDirectory());
});

test("the probe host mode never starts the desktop log", async () => {
  const h = makeHome();
  const p = run(h, ["--browser", "chrome", "--browser-probe-host"]);
  await p.exited;
  assert.equal(fs.existsSync(h.log), false);
});

test("without a display it says so in one line and ends with 1", async () => {
  const h = makeHome();
  delete h.env.DISPLAY;
  delete h.env.WAYLAND_DISPLAY;
  const p = run(h);
  assert.deepEqual(await p.exited, { code: 1, signal: null });
  assert.equal(p.stderr, "quorvia: no display found; `quorvia-dev serve` serves the page to a browser instead.\n");
  assert.equal(fs.existsSync(h.log), false);
});

test("a backend that cannot open ends the process with 101", async () => {
  const h = makeHome();
  fs.mkdirSync(path.join(h.data, "quorvia.db"), { recursive: true });  // the database cannot be opened
  const p = run(h);
  const { code } = await p.exited;
  assert.equal(code, 101);
  assert.match(p.stderr, /Failed to setup app: error encountered during setup hook: \S/);
  const log = lines(h.log);
  assert.match(log.at(-1), /ERROR quorvia_desktop: panic panic=.*Failed to setup app: error encountered during setup hook:/);
  assert.ok(!log.some((l) => l.includes("backend_ready")));
});

// A status-notifier watcher on the session bus (the part of a panel that takes tray icons), with a host
// registered unless `args` holds "--no-host"; `items` collects the icons that register. Ends with `t`.
async function startWatcher(t, args = []) {
  const watcher = spawn("/usr/bin/python3", [path.join(sourceDir, "tests", "peers", "status_notifier_watcher.py"), ...args], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  started.add(watcher);
  const ended = new Promise((resolve) => watcher.on("exit", resolve));
  t.after(async () => {
    watcher.kill("SIGTERM");
    await ended;
  });
  const items = [];
  const ready = new Promise((resolve, reject) => {
    watcher.on("exit", (code, signal) => reject(new Error(`the status-notifier watcher ended before it was ready (${signal ?? code})`)));
    let text = "";
    watcher.stdout.on("data", (d) => {
      text += d;
      const done = text.split("\n");
      text = done.pop();
      for (const line of done) {
        if (line === "ready") resolve();
        else if (line.startsWith("item ")) items.push(line.slice(5));
      }
    });
  });
  await within(ready, hang, "the status-notifier watcher's start");
  return items;
}

// The program that WebKitWebDriver started for its session, and whether it still runs.
function programOf(driver) {
  const tasks = fs.readdirSync(`/proc/${driver.pid}/task`);
  const [pid] = tasks.flatMap((t) => read(`/proc/${driver.pid}/task/${t}/children`).split(" ").filter(Boolean));
  const alive = () => !/^\S+ \(.*\) [ZX]/.test(read(`/proc/${pid}/stat`)) && read(`/proc/${pid}/stat`) !== "";
  return { pid, alive };
}

test("without a tray host closing the window quits; Ctrl+Q quits with or without one", async (t) => {
  const cases = [
    { name: "no watcher on the bus", watcher: null, quit: "close" },
    { name: "a watcher without a host", watcher: ["--no-host"], quit: "ctrl+q" },
    { name: "a watcher with a host", watcher: [], quit: "ctrl+q" },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const h = makeHome();
      const items = c.watcher ? await startWatcher(t, c.watcher) : [];
      const env = { ...h.env, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS };
      const { driver, wd } = await startDriver(t, env, await freePort());
      t.after(() => wd.quit().catch(() => {}));
      await wd.wait(async () => (await wd.executeScript("return document.readyState")) === "complete", hang);
      const app = programOf(driver);
      const hosted = c.watcher !== null && !c.watcher.includes("--no-host");
      assert.equal(lines(h.log).some((l) => l.includes(" WARN quorvia_desktop: tray_unavailable ")), !hosted);
      assert.equal(items.length, hosted ? 1 : 0, "the icon registers only where a host shows it");
      if (c.quit === "close") {
        // The program may end before WebDriver hears the script's answer; whether it ended is checked below.
        await wd.executeScript("window.close()").catch(() => {});
      } else {
        // Pressed on the X server, as a person does: WebDriver's keys go to the page, past the window's shortcuts.
        // A window still being mapped can refuse the focus on a busy machine: the press is tried again.
        const press = () =>
          new Promise((resolve) =>
            spawn("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Quorvia$", "windowfocus", "--sync", "key", "ctrl+q"], {
              env,
              stdio: "ignore",
            }).on("exit", resolve),
          );
        let pressed = await press();
        for (let tries = 1; pressed !== 0 && app.alive() && tries < 5; tries++) pressed = await press();
        assert.ok(pressed === 0 || !app.alive(), "xdotool pressed Ctrl+Q");
      }
      await pollUntil(() => !app.alive(), hang);
      assert.ok(lines(h.log).some((l) => l.includes(" desktop_quitting")));
    });
  }
});

test("the page reaches the backend and the system only through the bridge", async (t) => {
  const h = makeHome();
  // A panel with a tray: closing the window only hides it.
  const items = await startWatcher(t);
  const port = await freePort();
  // The usage service: takes the connection and the request, never answers (a hung peer at shutdown).
  let usageAsked;
  const usageRequest = new Promise((resolve) => (usageAsked = resolve));
  const usage = net.createServer((socket) => socket.on("data", () => usageAsked()));
  await new Promise((resolve) => usage.listen(0, "127.0.0.1", resolve));
  t.after(() => usage.close());
  // This run has the session bus: one instance per bus, and the file manager is asked over it.
  const env = {
    ...h.env,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    QUORVIA_USAGE_URL: `http://127.0.0.1:${usage.address().port}/api/v1/usage`,
  };
  const { driver, wd } = await startDriver(t, env, port);
  const page = "quorvia://app/index.html";
  assert.equal(await wd.getCurrentUrl(), page);
  const call = (script) => wd.executeAsyncScript(`const done = arguments[arguments.length - 1]; ${script}`);
  const api = (id, method, target, body) =>
    call(`const h = (i, s, b) => { if (i === ${JSON.stringify(id)}) { gateway.apiResponse.disconnect(h); done([s, b]); } };
          gateway.apiResponse.connect(h);
          gateway.apiRequest(${JSON.stringify(id)}, ${JSON.stringify(method)}, ${JSON.stringify(target)}, ${JSON.stringify(body)});`);

  await t.test("api requests answer on apiResponse", async () => {
    const [status, body] = await api("t1", "get", "/health", "");
    assert.equal(status, 200);
    assert.equal(JSON.parse(body).status, "healthy");
    const [badStatus, badBody] = await api("t2", "get", "/a b", "");
    assert.equal(badStatus, 400);
    assert.match(JSON.parse(badBody).detail, /^Bad request: /);
    assert.equal(await call("gateway.getAppVersion().then(done)"), "1.0.0");
    assert.equal(await call("gateway.getDataDir().then(done)"), h.data);
  });

  await t.test("page files are served from the embedded table", async () => {
    const dist = path.join(sourceDir, "web", "dist");
    const document = fs.readFileSync(path.join(dist, "index.html"), "utf8");
    for (const p of ["/", "", "/settings"]) {
      assert.equal(await call(`fetch(${JSON.stringify(p)}).then((r) => r.text()).then(done)`), document);
    }
    const icon = fs.readdirSync(path.join(dist, "assets")).find((f) => f.endsWith(".png"));
    const [type, b64] = await call(`fetch("/assets/${icon}").then(async (r) => {
        const bytes = new Uint8Array(await r.arrayBuffer());
        let s = ""; for (const b of bytes) s += String.fromCharCode(b);
        done([r.headers.get("content-type"), btoa(s)]); })`);
    assert.equal(type, "image/png");
    assert.equal(b64, fs.readFileSync(path.join(dist, "assets", icon)).toString("base64"));
  });

  await t.test("outside addresses go to the system browser and the window stays", async () => {
    assert.equal(await call(`gateway.openExternal("HTTPS://EXAMPLE.COM").then(done)`), true);
    await waitFor(h.home, () => lines(h.opened).includes("https://example.com/"));
    await wd.executeScript(`location.href = "https://example.org/away"`);
    await waitFor(h.home, () => lines(h.opened).includes("https://example.org/away"));
    // A person's click that opens a window (a script's window.open without one is blocked by WebKit).
    await wd.executeScript(`const b = document.createElement("button"); b.id = "pop"; b.textContent = "pop";
      b.onclick = () => window.open("https://example.org/popup"); document.body.append(b);`);
    await wd.findElement({ id: "pop" }).click();
    await waitFor(h.home, () => lines(h.opened).includes("https://example.org/popup"));
    await wd.executeScript(`location.href = "mailto:someone@example.org"`);
    assert.equal(await call(`gateway.openExternal("mailto:someone@example.org").then(done)`), false);
    assert.equal(await wd.getCurrentUrl(), page);
    assert.equal(await wd.getAllWindowHandles().then((w) => w.length), 1);
    assert.ok(!lines(h.opened).some((l) => l.startsWith("mailto:")));
  });

  await t.test("bad base64 is refused before any dialog", async () => {
    const refused = await call(`gateway.saveBlob("a.png", "aGk").then(() => done("saved"), (e) => done("refused: " + e))`);
    assert.match(refused, /^refused: /);
  });

  await t.test("a sandboxed frame inside the page reaches no command", async () => {
    const answer = await call(`
      window.addEventListener("message", (e) => done(e.data), { once: true });
      const f = document.createElement("iframe");
      f.sandbox = "allow-scripts";
      f.srcdoc = "<script>" +
        "const h = window.webkit && window.webkit.messageHandlers.quorvia;" +
        "const say = (x) => parent.postMessage(x, '*');" +
        "if (typeof window.gateway !== 'undefined') say('gateway visible');" +
        "else if (!h) say('no handler');" +
        "else h.postMessage({ secret: 'guess', cmd: 'api_request', args: { method: 'GET', path: '/health', body: '' } })" +
        ".then((t) => say(t), (e) => say('rejected ' + e));" +
        "<\\/script>";
      document.body.append(f);`);
    assert.notEqual(answer, "gateway visible");
    if (answer !== "no handler") assert.equal(JSON.parse(answer).ok, false);
  });

  await t.test("reveal asks the file manager, else opens the folder", async () => {
    const folder = path.join(h.home, "reports");
    const file = path.join(folder, "r 1.txt");
    fs.mkdirSync(folder);
    fs.writeFileSync(file, "x");
    const shown = path.join(h.home, "shown.txt");
    const manager = spawn("/usr/bin/python3", [path.join(sourceDir, "tests", "peers", "file_manager1.py"), shown], {
      env,
      stdio: ["ignore", "pipe", "inherit"],
    });
    await new Promise((resolve) => manager.stdout.on("data", (d) => String(d).includes("ready") && resolve()));
    assert.equal(await call(`gateway.revealPath(${JSON.stringify(file)}).then(done)`), true);
    assert.deepEqual(lines(shown), [pathToFileURL(file).href]);
    assert.equal(await call(`gateway.revealPath(${JSON.stringify(file + ".missing")}).then(done)`), false);
    manager.kill("SIGTERM");
    await new Promise((resolve) => manager.on("exit", resolve));
    assert.equal(await call(`gateway.revealPath(${JSON.stringify(file)}).then(done)`), true);
    await waitFor(h.home, () => lines(h.opened).some((l) => l === pathToFileURL(folder).href || l === folder));
  });

  const { pid: appPid, alive } = programOf(driver);
  assert.ok(appPid && alive());
  // The tray library registers the icon over the bus on its own schedule: wait for it, up to a limit.
  for (const limit = Date.now() + hang; items.length === 0 && Date.now() < limit; ) await new Promise((r) => setTimeout(r, 50));
  assert.equal(items.length, 1, "the tray icon registered with the watcher");

  await t.test("closing the window hides it; a second launch brings it back and ends", async () => {
    await wd.executeScript("window.close()");
    await wd.wait(async () => (await wd.executeScript("return document.visibilityState")) === "hidden", hang);
    assert.ok(alive(), "the program runs on with its window hidden");
    const again = run({ ...h, env });
    assert.deepEqual(await again.exited, { code: 0, signal: null });
    assert.equal(again.stderr, "");
    await wd.wait(async () => (await wd.executeScript("return document.visibilityState")) === "visible", hang);
    assert.equal(lines(h.log).filter((l) => l.includes("desktop_starting")).length, 1, "the second launch left the log alone");
  });

  await t.test("a hung shutdown is left after 2 seconds", async () => {
    await call(`gateway.trackEvent("Shell Test", "").then(done)`);
    await usageRequest;
    const asked = Date.now();
    process.kill(Number(appPid), "SIGTERM");
    await pollUntil(() => !alive(), hang);
    const waited = Date.now() - asked;
    // At least the limit; the upper bound only ends a hang, as a busy machine delays the end.
    assert.ok(waited >= 1900 && waited < 60000, `left after ${waited} ms`);
    // The hung usage service holds telemetry's flush for the flush's own 2 s, so the shutdown ends at about the
    // shell's limit: usually the limit passes first and is logged; a machine busy enough to wake the shell late
    // finds the shutdown ended instead.
    const log = lines(h.log);
    const quitting = log.findIndex((l) => l.includes(" desktop_quitting"));
    const timedOut = log.findIndex((l) => l.includes(" WARN quorvia_desktop: shutdown_timed_out"));
    assert.ok(quitting >= 0 && (timedOut === -1 || quitting < timedOut));
  });

  await wd.quit().catch(() => {});
});

test("quorvia-dev serve answers page files and the backend on one origin, to the address it printed", async (t) => {
  const h = makeHome();
  const port = await freePort();
  const server = spawn(devBin, ["serve", "--port", String(port)], { env: h.env, stdio: ["ignore", "pipe", "ignore"] });
  t.after(() => server.kill("SIGTERM"));
  const address = await new Promise((resolve) => {
    let text = "";
    server.stdout.on("data", (d) => {
      text += d;
      const line = /^Open (\S+)\n/m.exec(text);
      if (line) resolve(line[1]);
    });
  });
  const base = `http://127.0.0.1:${port}`;
  assert.equal((await fetch(base + "/")).status, 401);
  const opened = await fetch(address, { redirect: "manual" });
  assert.equal(opened.status, 303);
  assert.equal(opened.headers.get("location"), "/");
  const cookie = { Cookie: opened.headers.get("set-cookie").split(";")[0] };
  const document = fs.readFileSync(path.join(sourceDir, "web", "dist", "index.html"), "utf8");
  for (const p of ["/", "/settings"]) {
    const r = await fetch(base + p, { headers: cookie });
    assert.equal(r.status, 200);
    assert.match(r.headers.get("content-type"), /^text\/html/);
    assert.equal(await r.text(), document);
  }
  const health = await fetch(base + "/health", { headers: cookie });
  assert.equal(health.status, 200);
  assert.equal((await health.json()).status, "healthy");
});

// The environment of a signed-in desktop: the cloud, its identity provider and the model, which prepare the
// data folder before they answer.
async function signedInEnv(t, h) {
  const peers = spawn(peersBin, [], { env: h.env, stdio: ["ignore", "pipe", "inherit"] });
  started.add(peers);
  t.after(() => peers.kill("SIGTERM"));
  const ready = await new Promise((resolve, reject) => {
    let text = "";
    peers.stdout.on("data", (d) => {
      text += d;
      const line = /shell_peers_ready cloud=(\S+) anthropic=(\S+)/.exec(text);
      if (line) resolve(line);
    });
    peers.on("exit", (code) => reject(new Error(`shell_peers ended with ${code}`)));
  });
  return { ...h.env, QUORVIA_CLOUD_URL: ready[1], QUORVIA_ANTHROPIC_URL: ready[2] };
}

test("a signed-in person chats with the built-in agent", async (t) => {
  const h = makeHome();
  const env = await signedInEnv(t, h);
  const { wd } = await startDriver(t, env, await freePort());
  try {
    const box = await wd.wait(located(By.css('textarea[aria-label="Message"]')), hang);
    await wd.wait(until.elementIsEnabled(box), hang);
    await box.sendKeys("@quorvia hello", Key.ENTER);
    const answer = By.xpath("//*[@data-testid='chat-run'][contains(., 'Hello!')]");
    await wd.wait(located(answer), hang);
    assert.match(await wd.findElement(answer).getText(), /plans[\s\S]*lists/);

    // Reactions from the picker of the answer, the last message: the picker shows whole in the window.
    const run = await wd.findElement(answer);
    await wd.actions().move({ origin: run }).perform();
    const toggle = await run.findElement(By.css('button[aria-label="Add a reaction"]'));
    for (const emoji of ["👍", "❤️"]) {
      await toggle.click();
      const picker = await wd.wait(located(By.css('[role="dialog"][aria-label="Choose a reaction"]')), hang);
      const inside = await wd.executeScript(
        (box) => {
          const r = box.getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight && r.width > 8 * 28;
        },
        picker,
      );
      assert.equal(inside, true, "the picker shows whole");
      await picker.findElement(By.css(`button[aria-label="${emoji}"]`)).click();
      await wd.wait(located(By.css(`button[aria-label="${emoji} 1"]`)), hang);
    }
    // The actions are reached from the keyboard and show while focused.
    await wd.executeScript((b) => b.blur(), toggle);
    await wd.actions().move({ x: 1, y: 1 }).perform();
    const opacity = () => wd.executeScript((b) => getComputedStyle(b.parentElement).opacity, toggle);
    assert.equal(await opacity(), "0");
    await wd.executeScript((b) => b.focus(), toggle);
    assert.equal(await opacity(), "1");

    // The page's colour scheme is the chosen theme's, and a failed turn shows the backend's sentence alone.
    assert.equal(await wd.executeScript(() => getComputedStyle(document.body).colorScheme), "dark");
    await box.sendKeys("@quorvia please fail", Key.ENTER);
    const alert = await wd.wait(located(By.css('[role="alert"]')), hang);
    assert.match(await alert.getText(), /^(?!HTTP \d).*500/);
  } finally {
    await wd.quit().catch(() => {});
  }
});

test("a run the schedule starts reaches the open task list without a reload", async (t) => {
  const h = makeHome();
  const env = await signedInEnv(t, h);
  const { wd } = await startDriver(t, env, await freePort());
  try {
    await wd.wait(located(By.css('textarea[aria-label="Message"]')), hang);
    const api = async (method, target, body) => {
      const [status, text] = await wd.executeAsyncScript(
        `const [method, target, body, done] = arguments;
         const id = "s" + Math.random();
         const h = (i, s, b) => { if (i === id) { gateway.apiResponse.disconnect(h); done([s, b]); } };
         gateway.apiResponse.connect(h);
         gateway.apiRequest(id, method, target, body);`,
        method,
        target,
        body === undefined ? "" : JSON.stringify(body),
      );
      assert.ok(status < 300, `${method} ${target}: ${status} ${text}`);
      return text ? JSON.parse(text) : undefined;
    };
    // Planless, so the scheduler's start ends at once as a failed run. Its one run is due a few seconds
    // after the list has drawn it: the list is read before the run and never again by the page itself.
    const { id } = await api("POST", "/api/v1/tasks", { name: "Nightly sheet" });
    const line = (holding) => By.xpath(`//ul[@aria-label='Tasks']/li[contains(., 'Nightly sheet')]${holding}`);
    await wd.executeScript(() => (window.location.hash = "#/tasks"));
    await wd.wait(located(line("[contains(., 'Not run yet')]")), hang);
    await api("PUT", `/api/v1/tasks/${encodeURIComponent(id)}`, {
      trigger: { type: "once", at: new Date(Date.now() + 3000).toISOString() },
    });
    await wd.wait(located(line("//*[@data-status='failed']")), hang);
    // The run's tab says the schedule is over: the task's next run, too, is the one the backend stored.
    await wd.executeScript((target) => (window.location.hash = target), `#/tasks/${encodeURIComponent(id)}/run`);
    await wd.wait(located(By.xpath("//*[contains(text(), 'Already ran')]")), hang);
  } finally {
    await wd.quit().catch(() => {});
  }
});
