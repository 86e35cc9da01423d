// The browser set-up dialog against page_server's real set-up routes, with the probe host that the set-up's
// launcher starts and tests/peers/fake_ext.py playing Chrome and its extension. The dialog is opened from
// the test-only harness page (e2e/harness/browserSetup.tsx), served here with /api/ passed on to the server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { launchChromium, newPage, pageServerBin, shots, startServer, stopServer } from "./support.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const fakeExt = path.join(webDir, "..", "tests", "peers", "fake_ext.py");
const kTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

let scratch;
let server;
let setup; // the server's home folder and probe home
let harnessServer;
let base;
let browser;
const extensions = [];

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-browser-setup-"));
  // A Chrome on the server's PATH, so that the set-up finds the browser.
  fs.mkdirSync(path.join(scratch, "bin"));
  fs.writeFileSync(path.join(scratch, "bin", "google-chrome"), "#!/bin/sh\n", { mode: 0o755 });
  process.env.PATH = `${path.join(scratch, "bin")}:${process.env.PATH}`;
  server = await startServer(pageServerBin, ["--browser-setup"], "page_server_listening");
  const [, home, probeHome] = /page_server_browser_setup home=(\S+) probe_home=(\S+)/.exec(server.output()) ?? [];
  assert.ok(home && probeHome, server.output());
  setup = { home, probeHome };

  const outDir = path.join(scratch, "harness");
  await build({
    configFile: path.join(webDir, "vite.config.ts"),
    root: path.join(webDir, "e2e", "harness"),
    logLevel: "error",
    build: { outDir, emptyOutDir: true },
  });
  const target = new URL(server.base);
  harnessServer = http.createServer((request, response) => {
    const name = new URL(request.url, "http://x").pathname;
    if (name.startsWith("/api/") || name.startsWith("/agent/")) {
      // The backend admits only its own host and origin.
      const headers = { ...request.headers, host: target.host };
      if (headers.origin) headers.origin = target.origin;
      const onward = http.request({ host: target.hostname, port: target.port, method: request.method, path: request.url, headers }, (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      });
      onward.on("error", () => response.writeHead(502).end());
      request.pipe(onward);
      return;
    }
    const file = path.join(outDir, name === "/" ? "index.html" : path.normalize(name));
    if (!file.startsWith(outDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": kTypes[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => harnessServer.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${harnessServer.address().port}`;
  browser = await launchChromium();
});

after(async () => {
  for (const ext of extensions) ext.kill();
  await browser?.close();
  harnessServer?.close();
  stopServer(server);
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// Starts Chrome with its extension loaded, as fake_ext.py plays them: the browser starts the launcher that
// the native host manifest names.
function startExtension() {
  const dir = path.join(setup.home, ".config", "google-chrome", "NativeMessagingHosts");
  const manifests = fs.readdirSync(dir).filter((f) => f.endsWith(".json"));
  assert.equal(manifests.length, 1, String(manifests));
  const ext = spawn("python3", [fakeExt, "--manifest", path.join(dir, manifests[0]), "--env", `QUORVIA_BROWSER_PROBE_HOME=${setup.probeHome}`], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  extensions.push(ext);
  return ext;
}

const isPoll = (r) => r.method() === "GET" && r.url().includes("/api/v1/config/browser-probe?browser=chrome");

test("set-up road: Install, the wait every 2 s, Cancel stops it, and done names the machine once connected", async (t) => {
  const page = await newPage(browser, t, { viewport: { width: 1000, height: 800 }, permissions: ["clipboard-read", "clipboard-write"] });
  const polls = [];
  page.on("request", (r) => isPoll(r) && polls.push(Date.now()));
  const nextPoll = (timeout) => page.waitForRequest(isPoll, { timeout });
  await page.goto(`${base}/?only=browser-setup&dark`);
  const open = page.getByRole("button", { name: "Chrome on this computer…" });
  const dialog = page.getByRole("dialog", { name: "Set up browser access" });

  await open.click();
  await dialog.getByRole("heading", { name: "Let agents use your Chrome" }).waitFor();
  await dialog.getByText("Registers the probe with Chrome and pairs it with this app.", { exact: false }).waitFor();
  // Only the opener read the status: nothing is awaited before the probe is installed.
  assert.equal(polls.length, 1);
  // Neither Escape nor a click on the dimmed page closes the dialog.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "dialog");
  await page.keyboard.press("Escape");
  await page.mouse.click(10, 10);
  assert.equal(await dialog.isVisible(), true);
  if (shots) await page.screenshot({ path: path.join(shots, "browser-setup-install.png") });

  // Install, by keyboard: the first stop in the dialog.
  const installAnswer = page.waitForResponse((r) => r.url().endsWith("/api/v1/config/browser-probe/install"));
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  const installed = await (await installAnswer).json();
  assert.deepEqual(JSON.parse((await installAnswer).request().postData()), { browser: "chrome" });
  assert.equal(installed.installed && installed.paired, true, JSON.stringify(installed));
  await dialog.getByText("✓ done").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Install" }).count(), 0);
  assert.ok(installed.extension_dir.startsWith(setup.home), installed.extension_dir);
  assert.equal(await dialog.locator("code[data-track-private]").textContent(), installed.extension_dir);
  await dialog.getByText("Open chrome://extensions in Chrome and turn on Developer mode (top right).").waitFor();
  for (let i = 0; i < 2; i += 1) {
    await dialog.getByRole("button", { name: i === 0 ? "Copy" : "Copied" }).click();
    await dialog.getByRole("button", { name: "Copied" }).waitFor();
  }
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), installed.extension_dir);
  if (shots) await page.screenshot({ path: path.join(shots, "browser-setup-waiting.png") });

  // The wait: a read at once, then every 2 s.
  while (polls.length < 4) await nextPoll(5000);
  const gaps = polls.slice(1).map((at, i) => at - polls[i]).slice(1);
  for (const gap of gaps) assert.ok(gap > 1600 && gap < 2600, `gaps ${gaps}`);

  // Cancel stops the wait: no read for 5 s.
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  const counted = polls.length;
  await assert.rejects(nextPoll(5000), /Timeout/);
  assert.equal(polls.length, counted);

  // Opened again, the probe is ready and the wait starts at once; the extension connects and the dialog hands
  // the machine on and closes.
  await open.click();
  await dialog.getByText("✓ done").waitFor();
  startExtension();
  const chosen = page.getByTestId("chosen");
  await chosen.waitFor({ timeout: 20000 });
  assert.equal(await chosen.textContent(), installed.machine);
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__setupDone), [installed.machine]);
  const status = await (await fetch(`${server.base}/api/v1/config/browser-probe?browser=chrome`)).json();
  assert.equal(status.connected, true, JSON.stringify(status));
});
