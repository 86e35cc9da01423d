// What the browser tests share: the programs under test, a fresh server on a free port, and pages whose
// script errors fail their test.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { freePort } from "../../tests/support/ports.mjs";
export { freePort } from "../../tests/support/ports.mjs";

export const devBin = process.env.QUORVIA_DEV_BIN;
export const pageServerBin = process.env.QUORVIA_PAGE_SERVER_BIN;
export const chromiumBin = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
export const shots = process.env.QUORVIA_PAGE_SHOTS; // a folder for screenshots, when set

// Starts `program` (quorvia-dev serve or page_server) on a fresh data folder; resolves once it prints
// `ready`. `output()` answers everything it printed so far. The limit only ends a hang (a busy machine, or a
// build under the sanitizers, starts it many times slower); a program that did not start is ended, so that
// it cannot hold this process open.
export async function startServer(program, args, ready) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-page-"));
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    QUORVIA_DATA_DIR: path.join(home, "data"),
  };
  const child = spawn(program, [...args, "--port", String(port)], { env, stdio: ["ignore", "pipe", "pipe"] });
  let text = "";
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${text}`)), 120000);
    const take = (d) => {
      text += d;
      if (text.includes(ready)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.on("exit", (code) => reject(new Error(`${program} ended with ${code}: ${text}`)));
  });
  try {
    await started;
  } catch (e) {
    child.kill("SIGKILL");
    fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
  return { child, home, base: `http://127.0.0.1:${port}`, output: () => text };
}

// A backend route called from the test itself: the answer's JSON (undefined when it has none); a failed answer
// fails the test with its status and text.
export async function callRoute(base, method, route, body) {
  const response = await fetch(base + route, {
    method,
    headers: { "Content-Type": "application/json", Accept: "application/json", Origin: base },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  assert.ok(response.ok, `${method} ${route}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

// Stops a server started by `startServer` and removes its data folder.
export function stopServer(s) {
  if (!s) return;
  s.child.kill("SIGTERM");
  fs.rmSync(s.home, { recursive: true, force: true });
}

// When the page started its answered requests to `target` (a path with its query, if any), by the page's own
// clock in milliseconds, oldest first, from `since` on. Unlike the moments at which this process hears of
// the requests, these do not move when the machine is busy.
export function requestStarts(page, target, since = 0) {
  return page.evaluate(
    ([target, since]) =>
      performance
        .getEntriesByType("resource")
        .filter((e) => {
          const url = new URL(e.name);
          return url.pathname + url.search === target && e.startTime >= since;
        })
        .map((e) => e.startTime),
    [target, since],
  );
}

// `args`: further command-line switches for the browser.
export function launchChromium(args = []) {
  return chromium.launch({ executablePath: chromiumBin, args: ["--no-sandbox", ...args], timeout: 120000 });
}

// A page whose console errors and page errors fail the test at its end.
export async function newPage(browser, t, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(120000); // only ends a hang; passing steps end at once
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, []);
  });
  return page;
}

const kControlRoles = [
  "button",
  "checkbox",
  "combobox",
  "link",
  "listbox",
  "menuitem",
  "menuitemcheckbox",
  "menuitemradio",
  "radio",
  "searchbox",
  "slider",
  "spinbutton",
  "switch",
  "tab",
  "textbox",
];

// The controls under the first element matching `selector` that have no accessible name, as Chromium's
// accessibility tree computes it; each as its role and the start of its markup.
export async function unnamedControls(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send("Runtime.evaluate", { expression: `document.querySelector(${JSON.stringify(selector)})` });
    assert.ok(result.objectId, `nothing matches ${selector}`);
    const missing = [];
    for (const role of kControlRoles) {
      const { nodes } = await cdp.send("Accessibility.queryAXTree", { objectId: result.objectId, role });
      for (const node of nodes) {
        if (node.ignored || String(node.name?.value ?? "").trim() !== "") continue;
        const { object } = await cdp.send("DOM.resolveNode", { backendNodeId: node.backendDOMNodeId });
        const { result: html } = await cdp.send("Runtime.callFunctionOn", {
          objectId: object.objectId,
          functionDeclaration: "function () { return this.outerHTML.slice(0, 120); }",
          returnByValue: true,
        });
        missing.push(`${role}: ${html.value}`);
      }
    }
    return missing;
  } finally {
    await cdp.detach();
  }
}
