// What the browser tests share: the programs under test, a fresh server on a free port, and pages whose
// script errors fail their test.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { chromium } from "playwright-core";
import { freePort } from "../../tests/support/ports.mjs";
export { freePort } from "../../tests/support/ports.mjs";

export const devBin = process.env.QUORVIA_DEV_BIN;
export const pageServerBin = process.env.QUORVIA_PAGE_SERVER_BIN;
export const chromiumBin = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
export const shots = process.env.QUORVIA_PAGE_SHOTS; // a folder for screenshots, when set

// The address a server under test prints once it serves: it carries the run's key, without which the server
// answers nothing.
export const kAddress = /(http:\/\/127\.0\.0\.1:\d+)\/\?dev_key=([0-9a-f]{64})/;

// The servers started here and not yet stopped, by base: their printed address and key. `callRoute`, `keyed`
// and `newPage` look a server up here, so that a test names a server by its base alone.
const keyedServers = new Map();

// Takes in a server started elsewhere from the address it printed (see kAddress), until `forgetServer`.
export function noteServer(address) {
  const [whole, base, key] = kAddress.exec(address);
  keyedServers.set(base, { base, key, address: whole });
  return base;
}

export function forgetServer(base) {
  keyedServers.delete(base);
}

// `route` on the server at `base` with its key in the query, as a script sends it; `route` itself when no
// server started here answers at `base`.
export function keyed(base, route) {
  const server = keyedServers.get(base);
  if (!server) return base + route;
  const hash = route.indexOf("#");
  const [target, fragment] = hash < 0 ? [route, ""] : [route.slice(0, hash), route.slice(hash)];
  return `${base}${target}${target.includes("?") ? "&" : "?"}dev_key=${server.key}${fragment}`;
}

// Starts `program` (quorvia-dev serve or page_server) on a fresh data folder; resolves once it has printed
// `ready` and the address to open. `output()` answers everything it printed so far. The limit only ends a hang
// (a busy machine, or a build under the sanitizers, starts it many times slower); a program that did not
// start is ended, so that it cannot hold this process open.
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
  let address;
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${text}`)), 120000);
    const take = (d) => {
      text += d;
      address ??= kAddress.exec(text);
      if (text.includes(ready) && address) {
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
  const base = `http://127.0.0.1:${port}`;
  const server = { child, home, base, key: address[2], address: address[0], output: () => text };
  keyedServers.set(base, server);
  return server;
}

// A backend route called from the test itself, with the server's key: the answer's JSON (undefined when it
// has none); a failed answer fails the test with its status and text.
export async function callRoute(base, method, route, body) {
  const response = await fetch(keyed(base, route), {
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
  keyedServers.delete(s.base);
  s.child.kill("SIGTERM");
  fs.rmSync(s.home, { recursive: true, force: true });
}

// Gives a fresh browser context the cookie of every server started here, as opening each printed address
// does: the context's own requests keep what the answers set, so its pages and `page.request` carry the keys.
export async function openAddresses(context) {
  for (const server of keyedServers.values()) {
    const answer = await context.request.get(server.address, { maxRedirects: 0 });
    assert.equal(answer.status(), 303, `${server.address}: ${answer.status()}`);
  }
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

// A page whose console errors and page errors fail the test at its end, in a context that holds the keys of
// the servers started here (see `openAddresses`).
export async function newPage(browser, t, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  await openAddresses(context);
  const page = await context.newPage();
  page.setDefaultTimeout(120000); // only ends a hang; passing steps end at once
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The page asks its questions in its own dialogs: the engine's bare box, outside its theme and language,
  // is a fault (and is never drawn in the window under WebDriver).
  page.on("dialog", (d) => {
    errors.push(`the engine's own ${d.type()} box: ${d.message()}`);
    void d.dismiss();
  });
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, []);
  });
  return page;
}

// Starts a server as `spec` says: page_server's flags (an array), `{ program, args, ready }` for another
// program, or a function answering `{ base, stop }` for a server of the suite's own.
async function startSpec(spec) {
  if (typeof spec === "function") return spec();
  if (Array.isArray(spec)) return startServer(pageServerBin, spec, "page_server_listening");
  return startServer(spec.program, spec.args, spec.ready);
}

function stopSpec(s) {
  if (s?.stop) return s.stop();
  stopServer(s);
}

// Starts the server `spec` (page_server's flags by default; see startSpec) and a browser before the suite's
// tests and stops both after them. `hooks` holds the suite's `before` and `after` (those of node:test, or a
// test context's). The answer fills in once the suite starts: `server`, `browser`, `api(method, route, body)`
// on the server's routes and `newPage(t, options)`. `setup`, when given, runs once all are up and before the
// first test: the runner starts a file's own `before` hooks together, so a second one could not count on the
// server. `others` names further servers, each a spec, started beside the first and held in `suite.others`.
export function withPageServer(hooks, spec = [], setup = undefined, others = {}) {
  const suite = {
    server: undefined,
    others: {},
    browser: undefined,
    api: (method, route, body) => callRoute(suite.server.base, method, route, body),
    newPage: (t, options) => newPage(suite.browser, t, options),
  };
  hooks.before(async () => {
    const names = Object.keys(others);
    const started = await Promise.allSettled([startSpec(spec), ...names.map((n) => startSpec(others[n]))]);
    suite.server = started[0].value;
    names.forEach((n, i) => (suite.others[n] = started[i + 1].value));
    const failed = started.find((s) => s.status === "rejected");
    if (failed) throw failed.reason;
    suite.browser = await launchChromium();
    await setup?.();
  });
  hooks.after(async () => {
    await suite.browser?.close();
    for (const s of [suite.server, ...Object.values(suite.others)]) if (s) await stopSpec(s);
  });
  return suite;
}

// Sets the page's look to `theme` as choosing it does, without saving the choice.
function showTheme(page, theme) {
  return page.evaluate((theme) => {
    document.documentElement.classList.toggle("dark", theme === "dark");
    document.documentElement.style.colorScheme = theme;
  }, theme);
}

// Answers the page's open confirm question with its yes or its no button, once it has drawn with the focus on
// its safe answer; resolves to the question's text once it has closed.
export async function answerQuestion(page, yes) {
  const question = page.getByRole("alertdialog");
  await question.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-track-label") === "Confirm no");
  const id = await question.getAttribute("aria-describedby");
  const text = await page.locator(`[id="${id}"]`).textContent();
  await question.locator(`[data-track-label="Confirm ${yes ? "yes" : "no"}"]`).click();
  await question.waitFor({ state: "detached" });
  return text;
}

const kImpacts = ["minor", "moderate", "serious", "critical"];

// Runs axe-core over the page as it is, in the dark and in the light theme, and fails on any serious or
// critical violation (or any from `least` up: "moderate" takes in the moderate ones too), each listed with
// its rule, impact, element and what is wrong. `include` narrows the check to the elements matching a
// selector; `off` switches rules off, each with its reason: `{ "rule-id": "one line on why" }`. The page's
// own theme is put back at the end.
export async function checkAxe(page, { include, off = {}, least = "serious" } = {}) {
  for (const [rule, reason] of Object.entries(off)) {
    assert.ok(
      typeof reason === "string" && reason.trim() !== "" && !reason.includes("\n"),
      `${rule} is switched off without a one-line reason`,
    );
  }
  const own = await page.evaluate(() => (document.documentElement.classList.contains("dark") ? "dark" : "light"));
  const found = [];
  try {
    for (const theme of [own, own === "dark" ? "light" : "dark"]) {
      await showTheme(page, theme);
      let builder = new AxeBuilder({ page }).disableRules(Object.keys(off));
      if (include) builder = builder.include(include);
      const { violations } = await builder.analyze();
      for (const v of violations) {
        if (kImpacts.indexOf(v.impact) < kImpacts.indexOf(least)) continue;
        for (const node of v.nodes) {
          found.push(`${theme}: ${v.id} (${v.impact}) at ${node.target.join(" ")}: ${node.failureSummary.replace(/\s+/g, " ")}`);
        }
      }
    }
  } finally {
    await showTheme(page, own);
  }
  assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
}
