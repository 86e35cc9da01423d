// The Connections tab of Settings in Chromium against page_server: the person's desktops from two backends
// sharing the fake cloud, and a browser set up, watched, repaired and uninstalled through the real set-up
// routes, the probe host that the set-up's launcher starts, and tests/peers/fake_ext.py playing Chrome.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { answerQuestion, checkAxe, requestStarts, shots, withPageServer } from "./support.mjs";

const fakeExt = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "peers", "fake_ext.py");

// Chrome on the server's PATH, so that the set-up finds it.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-connections-"));
fs.writeFileSync(path.join(scratch, "google-chrome"), "#!/bin/sh\n", { mode: 0o755 });
process.env.PATH = `${scratch}:${process.env.PATH}`;

let setup; // the server's home folder and probe home
let ids; // the install ids of this desktop and the second one
const extensions = [];

const suite = withPageServer({ before, after }, ["--desktops", "--browser-setup"], async () => {
  const output = suite.server.output();
  const [, home, probeHome] = /page_server_browser_setup home=(\S+) probe_home=(\S+)/.exec(output) ?? [];
  const [, own, second] = /page_server_desktops this=(\S+) second=(\S+)/.exec(output) ?? [];
  assert.ok(home && probeHome && own && second, output);
  setup = { home, probeHome };
  ids = { own, second };
});

after(() => {
  for (const ext of extensions) ext.kill();
  fs.rmSync(scratch, { recursive: true, force: true });
});

const api = suite.api;
const cloudRecord = async (id) => (await api("GET", "/api/v1/desktops")).desktops.find((d) => d.install_id === id);

async function openTab(t, options) {
  const page = await suite.newPage(t, options);
  await page.goto(`${suite.server.base}/#/settings/connections`);
  const devices = page.getByRole("list", { name: "Your devices" });
  return { page, devices, lines: devices.getByRole("listitem") };
}

test("devices from two backends on one cloud: states, Forget only where it fits, disconnect and reconnect", async (t) => {
  const { page, devices, lines } = await openTab(t);
  await devices.getByText("Old laptop").waitFor();
  assert.match(await lines.nth(0).textContent(), /Quorvia Cloud.*Connected/);
  const own = lines.filter({ hasText: "This computer" });
  const second = lines.nth(2);
  const old = lines.filter({ hasText: "Old laptop" });
  assert.equal(await lines.count(), 4);
  assert.match(await own.textContent(), /Running/);
  assert.match(await second.textContent(), /Running/);
  assert.equal(await second.getByText("This computer").count(), 0);
  assert.match(await old.textContent(), /Windows 11 · Quorvia 0\.9\.0.*Closed 2 hours ago/);
  // Forget shows only on a desktop that is neither this one nor running.
  for (const [line, forget] of [
    [own, 0],
    [second, 0],
    [old, 1],
  ]) {
    assert.equal(await line.getByRole("button", { name: "Forget" }).count(), forget);
  }
  await checkAxe(page);
  if (shots) {
    await page.screenshot({ path: path.join(shots, "connections-devices-dark.png"), fullPage: true });
    const theme = page.getByRole("switch", { name: "Dark mode" });
    await theme.click();
    await page.screenshot({ path: path.join(shots, "connections-devices-light.png"), fullPage: true });
    await theme.click();
  }

  // Disconnecting the second backend's desktop asks first and reaches the cloud; Reconnect asks nothing.
  const name = (await cloudRecord(ids.second)).name;
  const asked = [];
  await second.getByRole("button", { name: "Disconnect" }).click();
  asked.push(await answerQuestion(page, true));
  await second.getByText("Disconnected").waitFor();
  assert.ok(asked[0].startsWith(`Disconnect ${name}? It will no longer run agents`), asked[0]);
  assert.ok((await cloudRecord(ids.second)).disconnected_at);
  await second.getByRole("button", { name: "Reconnect" }).click();
  await second.getByRole("button", { name: "Disconnect" }).waitFor();
  assert.equal((await cloudRecord(ids.second)).disconnected_at, null);
  assert.equal(asked.length, 1);

  // This computer has its own question.
  await own.getByRole("button", { name: "Disconnect" }).click();
  asked.push(await answerQuestion(page, true));
  await own.getByText("Disconnected").waitFor();
  assert.ok(asked[1].startsWith("Disconnect this computer?"), asked[1]);
  await own.getByRole("button", { name: "Reconnect" }).click();
  await own.getByRole("button", { name: "Disconnect" }).waitFor();

  await old.getByRole("button", { name: "Forget" }).click();
  asked.push(await answerQuestion(page, true));
  await old.waitFor({ state: "detached" });
  assert.equal(asked[2], "Forget Old laptop? It comes back on its own if it runs Quorvia signed in again.");
  assert.equal(await cloudRecord("old-laptop"), undefined);
});

test("a 502 from the backend counts the cloud reachable, a 503 not, and going offline shows at once", async (t) => {
  const { page, lines } = await openTab(t);
  let status = 502;
  await page.route("**/api/v1/desktops", (route) =>
    route.fulfill({ status, contentType: "application/json", body: JSON.stringify({ detail: `The cloud answered ${status}.` }) }),
  );
  await page.reload();
  await page.getByText("The cloud answered 502.").waitFor();
  assert.match(await lines.nth(0).textContent(), /Connected$/);
  status = 503;
  await page.reload();
  await page.getByText("The cloud answered 503.").waitFor();
  assert.match(await lines.nth(0).textContent(), /Not connected — this computer cannot reach it$/);

  await page.unroute("**/api/v1/desktops");
  await page.reload();
  await lines.filter({ hasText: "This computer" }).waitFor();
  assert.match(await lines.nth(0).textContent(), /Connected$/);
  await page.context().setOffline(true);
  await lines.nth(0).getByText("Not connected — this computer cannot reach it").waitFor({ timeout: 120000 });
  await page.context().setOffline(false);
  await lines.nth(0).getByText("Connected").waitFor({ timeout: 120000 });
});

test("a browser set up from the tab shows as a paired machine whose changes show at the next 3 s read", async (t) => {
  const { page } = await openTab(t, { permissions: ["clipboard-read", "clipboard-write"] });
  let twoWaiting; // resolves with the first read that reports two calls waiting
  const twoRead = new Promise((resolve) => (twoWaiting = resolve));
  page.on("response", async (r) => {
    if (!r.url().endsWith("/api/v1/config/remote-machines") || r.request().method() !== "GET") return;
    // The moment the answer arrived, taken before its body is read: on a busy machine reading it takes a while.
    const read = { at: Date.now() };
    const rows = (await r.json().catch(() => ({}))).rows ?? [];
    if (rows[0]?.health?.extension?.pending_approvals === 2) twoWaiting(read);
  });
  await page.getByText("No browsers paired yet.").waitFor();
  await page.getByRole("button", { name: "Set up Edge…" }).waitFor();
  await page.getByRole("button", { name: "Set up Chrome…" }).click();
  const dialog = page.getByRole("dialog", { name: "Set up browser access" });
  await dialog.getByRole("button", { name: "Install" }).click();
  await dialog.getByText("✓ done").waitFor();

  const manifest = path.join(setup.home, ".config", "google-chrome", "NativeMessagingHosts", "io.quorvia.probe.json");
  const ext = spawn("python3", [fakeExt, "--manifest", manifest, "--env", `QUORVIA_BROWSER_PROBE_HOME=${setup.probeHome}`], {
    stdio: ["pipe", "ignore", "inherit"],
  });
  extensions.push(ext);
  await dialog.waitFor({ state: "detached", timeout: 120000 });
  const table = page.getByRole("table");
  const row = table.getByRole("row").nth(1);
  await row.getByText("Connected").waitFor();
  assert.match(await row.textContent(), /127\.0\.0\.1:\d+Chrome extension/);
  await page.getByRole("button", { name: "Uninstall Chrome connection" }).waitFor();
  assert.equal(await page.getByRole("button", { name: /^(Set up|Repair) Chrome/ }).count(), 0);
  const since = await page.evaluate(() => performance.now());

  // The extension reports two calls waiting; the probe host passes it on with its next status report.
  ext.stdin.write(`${JSON.stringify({ send: { type: "state", version: "0.1.0", paused: false, pending: 2 } })}\n`);
  const shown = (text) => row.getByText(text).waitFor({ timeout: 120000 });
  await shown("2 waiting for your approval in Chrome");
  const seen = Date.now();
  const first = await twoRead;
  assert.ok(seen - first.at < 2000, `shown ${seen - first.at} ms after the answer`);
  // One more read answered, for the one that may have started before `since`.
  await page.waitForResponse((r) => r.url().endsWith("/api/v1/config/remote-machines") && r.request().method() === "GET");
  const starts = await requestStarts(page, "/api/v1/config/remote-machines", since);
  const gaps = starts.slice(1).map((at, i) => at - starts[i]);
  // Never sooner than every 3 s, by the page's clock; a read still unanswered makes the next tick wait (the
  // unit tests check the exact intervals with fake timers).
  assert.ok(gaps.length >= 2 && gaps.every((gap) => gap > 2500 && gap < 6600), `gaps ${gaps}`);
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "connections-machines.png"), fullPage: true });

  // The browser closes: the machine turns unreachable with its reason; Reconnect reaches the backend.
  ext.stdin.end();
  await row.getByText("Unreachable").waitFor({ timeout: 120000 });
  assert.equal(await row.getByText("waiting for your approval").count(), 0);
  const reconnect = page.waitForRequest((r) => r.method() === "POST" && r.url().includes("/reconnect"));
  await row.getByRole("button", { name: "Reconnect" }).click();
  assert.match((await reconnect).url(), /\/api\/v1\/config\/remote-machines\/[^/]+\/reconnect$/);

  // Removing the pairing leaves the registration: Chrome needs a repair.
  await row.getByRole("button", { name: "Remove" }).click();
  await page.getByText("No browsers paired yet.").waitFor();
  await page.getByRole("button", { name: "Repair Chrome…" }).waitFor();

  // Uninstalling asks first, then says what is left to do by hand.
  const asked = [];
  await page.getByRole("button", { name: "Uninstall Chrome connection" }).click();
  asked.push(await answerQuestion(page, true));
  const removal = page.getByRole("dialog", { name: "Finish removing Chrome" });
  await removal.getByText("In Chrome, open chrome://extensions and click Remove on Quorvia Browser Probe.").waitFor();
  assert.ok(asked[0].startsWith("Uninstall the Chrome connection?"), asked[0]);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Done");
  await checkAxe(page, { include: '[role="dialog"]' });
  if (shots) await page.screenshot({ path: path.join(shots, "connections-removal.png") });
  await page.keyboard.press("Escape");
  await removal.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Set up Chrome…" }).waitFor();
});
