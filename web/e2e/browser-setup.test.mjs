// The browser set-up dialog, opened from the agent panel's browser chooser, against page_server's real
// set-up routes and the probe host that the set-up's launcher starts, with tests/peers/fake_ext.py playing
// Chrome and its extension.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { checkAxe, requestStarts, shots, withPageServer } from "./support.mjs";

const fakeExt = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "peers", "fake_ext.py");

// Chrome on the server's PATH, so that the set-up finds it; Edge stays missing.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-browser-setup-"));
fs.writeFileSync(path.join(scratch, "google-chrome"), "#!/bin/sh\n", { mode: 0o755 });
process.env.PATH = `${scratch}:${process.env.PATH}`;

let setup; // the server's home folder and probe home
const extensions = [];

const suite = withPageServer({ before, after }, ["--browser-setup"], async () => {
  const [, home, probeHome] = /page_server_browser_setup home=(\S+) probe_home=(\S+)/.exec(suite.server.output()) ?? [];
  assert.ok(home && probeHome, suite.server.output());
  setup = { home, probeHome };
});

after(() => {
  for (const ext of extensions) ext.kill();
  fs.rmSync(scratch, { recursive: true, force: true });
});

const call = suite.api;

// An agent with browser access and no browser yet, its panel's browser chooser open, and each status read
// of `kind` recorded (the test empties the record once the set-up shows it is ready).
async function openChooser(t, agent, kind) {
  await call("POST", "/agent/agents", { name: agent, label: agent });
  await call("PUT", `/agent/agents/${agent}`, { config: { label: agent, browser_access: true } });
  const page = await suite.newPage(t, { permissions: ["clipboard-read", "clipboard-write"] });
  const isPoll = (r) => r.method() === "GET" && r.url().endsWith(`/api/v1/config/browser-probe?browser=${kind}`);
  const polls = [];
  page.on("request", (r) => isPoll(r) && polls.push(r));
  await page.goto(`${suite.server.base}/#/home?settings=tools&agent=${agent}`);
  await page
    .getByRole("dialog", { name: `${agent}'s settings` })
    .getByRole("button", { name: "Change Browser access" })
    .click();
  const chooser = page.getByRole("dialog", { name: "Choose the browser" }).getByRole("combobox", { name: "Browser" });
  return { page, chooser, polls, nextPoll: (timeout) => page.waitForRequest(isPoll, { timeout }) };
}

// Waits until `polls` holds `count` reads; the limit only ends a hang.
async function pollsUntil({ polls, nextPoll }, count) {
  while (polls.length < count) await nextPoll(120000);
}

test("the wait reads every 2 s and ends once the extension connects; done chooses its machine", async (t) => {
  const opened = await openChooser(t, "ann", "chrome");
  const { page, chooser, polls } = opened;
  await chooser.selectOption({ label: "Chrome on this computer…" });
  const dialog = page.getByRole("dialog", { name: "Set up browser access" });
  await dialog.getByRole("heading", { name: "Let agents use your Chrome" }).waitFor();
  await dialog.getByText("Registers the probe with Chrome and pairs it with this app.", { exact: false }).waitFor();
  assert.equal(await dialog.getByRole("alert").count(), 0);
  // Neither Escape nor a click on the dimmed page closes it, nor the dialogs beneath.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Set up browser access");
  await page.keyboard.press("Escape");
  await page.mouse.click(10, 10);
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await chooser.isVisible(), true);
  await checkAxe(page, { include: '[role="dialog"]' });
  if (shots) await page.screenshot({ path: path.join(shots, "browser-setup-install.png") });

  // Install, by keyboard: the dialog's first stop.
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/v1/config/browser-probe/install"));
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  assert.deepEqual((await answer).request().postDataJSON(), { browser: "chrome" });
  const installed = await (await answer).json();
  assert.equal(installed.installed && installed.paired && !installed.connected, true, JSON.stringify(installed));
  await dialog.getByText("✓ done").waitFor();
  const since = await page.evaluate(() => performance.now());
  polls.splice(0);
  assert.equal(await dialog.getByRole("button", { name: "Install" }).count(), 0);
  assert.ok(installed.extension_dir.startsWith(setup.home), installed.extension_dir);
  assert.equal(await dialog.locator("code[data-track-private]").textContent(), installed.extension_dir);
  await dialog.getByText("Open chrome://extensions in Chrome and turn on Developer mode (top right).").waitFor();
  await dialog.getByRole("button", { name: "Copy" }).click();
  await dialog.getByRole("button", { name: "Copied" }).click();
  await dialog.getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), installed.extension_dir);
  await checkAxe(page, { include: '[role="dialog"]' });
  if (shots) await page.screenshot({ path: path.join(shots, "browser-setup-waiting.png") });

  // A read at once, then one every 2 s, timed by the page's clock.
  await pollsUntil(opened, 5);
  const starts = (await requestStarts(page, "/api/v1/config/browser-probe?browser=chrome", since)).slice(0, 4);
  assert.equal(starts.length, 4);
  const gaps = starts.slice(1).map((at, i) => at - starts[i]);
  // About one read every 2 s: a busy machine may run a late tick just before the next one, so only the
  // three gaps together are bounded (exact intervals, and the skipped tick while a read is unanswered, are
  // checked with fake timers in the unit tests).
  assert.ok(starts[3] - starts[0] > 4400, `gaps ${gaps}`);

  // The browser starts the launcher that the native host manifest names, with the extension loaded.
  const manifest = path.join(setup.home, ".config", "google-chrome", "NativeMessagingHosts", "io.quorvia.probe.json");
  const ext = spawn("python3", [fakeExt, "--manifest", manifest, "--env", `QUORVIA_BROWSER_PROBE_HOME=${setup.probeHome}`], {
    stdio: ["pipe", "ignore", "inherit"],
  });
  extensions.push(ext);
  await dialog.waitFor({ state: "detached", timeout: 120000 });
  assert.equal(await chooser.inputValue(), `m:${installed.machine}`);
  await page.getByRole("dialog", { name: "Choose the browser" }).getByRole("button", { name: "Save" }).click();
  await page.getByText(`Uses ${installed.machine}`).waitFor();
  const status = await call("GET", "/api/v1/config/browser-probe?browser=chrome");
  assert.equal(status.connected, true, JSON.stringify(status));
});

test("Cancel stops the wait, and a browser not found on this computer is said but does not stop the set-up", async (t) => {
  const opened = await openChooser(t, "bob", "edge");
  const { page, chooser, polls, nextPoll } = opened;
  await chooser.selectOption({ label: "Edge on this computer…" });
  const dialog = page.getByRole("dialog", { name: "Set up browser access" });
  await dialog
    .getByRole("alert")
    .getByText("Microsoft Edge was not found on this computer. You can still continue if it is installed somewhere unusual.")
    .waitFor();
  await checkAxe(page, { include: '[role="dialog"]' });
  await dialog.getByRole("button", { name: "Install" }).click();
  await dialog.getByText("Open edge://extensions in Edge and turn on Developer mode (left sidebar).").waitFor();
  polls.splice(0);
  await pollsUntil(opened, 2);

  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  const counted = polls.length;
  await assert.rejects(nextPoll(5000), /Timeout/);
  assert.equal(polls.length, counted);
  assert.equal(await chooser.inputValue(), "");
});
