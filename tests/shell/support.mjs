// What the shell's WebDriver tests share: a fresh home for the program, WebKitWebDriver with a session of
// the program (or of WebKitGTK's MiniBrowser), and page_server serving the page to that browser.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";
import { Builder, WebElementCondition, error } from "selenium-webdriver";
import { freePort } from "../support/ports.mjs";

import { forgetServer, kAddress, noteServer } from "../../web/e2e/support.mjs";

export { callRoute } from "../../web/e2e/support.mjs";

export const bin = process.env.QUORVIA_BIN;
export const pageServerBin = process.env.QUORVIA_PAGE_SERVER_BIN;
export const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// Children that a test started; any still running when the file ends are killed.
export const started = new Set();
after(() => started.forEach((c) => c.exitCode === null && c.signalCode === null && c.kill("SIGKILL")));

// A fresh home with a data folder and a default browser that appends each address to opened.txt.
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-shell-"));
  const apps = path.join(home, "share", "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(path.join(home, "config"), { recursive: true });
  const opener = path.join(home, "opener.sh");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${path.join(home, "opened.txt")}"\n`, { mode: 0o755 });
  fs.writeFileSync(
    path.join(apps, "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${opener} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n",
  );
  fs.writeFileSync(
    path.join(home, "config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n" +
      "x-scheme-handler/https=fake-browser.desktop\ninode/directory=fake-browser.desktop\n",
  );
  return {
    home,
    data: path.join(home, "data"),
    log: path.join(home, "data", "quorvia.log"),
    opened: path.join(home, "opened.txt"),
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_DATA_HOME: path.join(home, "share"),
      XDG_DATA_DIRS: "/usr/share",
      QUORVIA_DATA_DIR: path.join(home, "data"),
      NO_AT_BRIDGE: "1",
      // Without a session bus each run is its own instance, so that no earlier test's program answers.
      DBUS_SESSION_BUS_ADDRESS: "",
    },
  };
}

// WebKitWebDriver on `port` with `env`, and a session of the program (or of another WebKitGTK browser)
// under it.
export async function startDriver(t, env, port, browser = { browserName: "quorvia", binary: bin, args: [] }) {
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...env, QUORVIA_TEST_AUTOMATION: "1" },
    stdio: "ignore",
  });
  started.add(driver);
  t.after(() => driver.kill());
  // The driver is ready once it accepts connections on its port; each refused try ends at once.
  const listening = (async () => {
    for (;;) {
      const ok = await new Promise((resolve) => {
        const s = net.connect(port, "127.0.0.1", () => (s.end(), resolve(true))).on("error", () => resolve(false));
      });
      if (ok) return;
      if (driver.exitCode !== null || driver.signalCode !== null) throw new Error("WebKitWebDriver ended before it listened");
      await new Promise((resolve) => setImmediate(resolve));
    }
  })();
  await within(listening, 120000, "WebKitWebDriver listening");
  const session = new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: browser.browserName, "webkitgtk:browserOptions": { binary: browser.binary, args: browser.args } })
    .build();
  const wd = await within(session, 60000, `a WebDriver session of ${browser.binary}`);
  return { driver, wd };
}

// `promise`, or a failure naming `what` once `ms` have passed without it settling.
export function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// page_server on a free port with `args`, for the length of `t`; resolves once it serves to its base and the
// address it printed, which carries its key (`callRoute` sends the key by itself).
export async function startPageServer(t, h, args = []) {
  const port = await freePort();
  const server = spawn(pageServerBin, [...args, "--port", String(port)], { env: h.env, stdio: ["ignore", "pipe", "inherit"] });
  started.add(server);
  const address = await new Promise((resolve, reject) => {
    let text = "";
    server.stdout.on("data", (d) => {
      text += d;
      const found = text.includes("page_server_listening") && kAddress.exec(text);
      if (found) resolve(found[0]);
    });
    server.on("exit", (code) => reject(new Error(`page_server ended with ${code}`)));
  });
  const base = noteServer(address);
  t.after(() => (forgetServer(base), server.kill("SIGTERM")));
  return { base, address };
}

// The page that page_server serves, in WebKitGTK's MiniBrowser under WebKitWebDriver: the window's engine.
// The browser has opened the printed address, so it holds the key in its cookie, and left the page again, so
// that the test's first address loads the page afresh.
export async function pageInWebKit(t, args = []) {
  const h = makeHome();
  const { base, address } = await startPageServer(t, h, args);
  const { wd } = await startDriver(t, h.env, await freePort(), { browserName: "MiniBrowser", binary: miniBrowser, args: ["--automation"] });
  t.after(() => wd.quit().catch(() => {}));
  await wd.get(address);
  await wd.get("about:blank");
  return { h, base, wd };
}

// Waits for an element as `until.elementLocated` does, and looks again when the page redraws while the
// window engine's driver builds the element's handle (it then answers "stale element" instead of none).
export function located(by) {
  return new WebElementCondition(`for element to be located ${by}`, async (driver) => {
    try {
      const [found] = await driver.findElements(by);
      return found ?? null;
    } catch (e) {
      if (e instanceof error.StaleElementReferenceError) return null;
      throw e;
    }
  });
}
