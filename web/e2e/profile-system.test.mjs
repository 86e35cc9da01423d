// The profile screen and the System tab of Settings in Chromium against page_server: the display name, the
// confirmed sign-out that starts the page afresh, the language that switches at once (and back when its save
// fails), and usage events that stop as soon as analytics is turned off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { callRoute, checkAxe, newPage as openPage, pageServerBin, shots, startServer, stopServer, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, ["--account", "Ann Lee:ann@example.com"]);

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);
const isSettingsPut = (r) => r.url().endsWith("/api/v1/config/system-settings") && r.request().method() === "PUT";

// A shell stand-in whose route calls go to the page's own origin and whose usage events are kept in
// `window.__events` (name and properties); it can send them, and it finds no recordings folder to show.
function withShell(page) {
  return page.addInitScript(() => {
    const handlers = [];
    window.__events = [];
    const gateway = {
      apiRequest(id, method, path, body) {
        const headers = body ? { "content-type": "application/json" } : {};
        fetch(path, { method, body: body || undefined, headers }).then(async (r) => {
          const text = await r.text();
          handlers.forEach((h) => h(id, r.status, text));
        });
      },
      apiResponse: { connect: (h) => handlers.push(h), disconnect: () => {} },
      telemetryAvailable: async () => true,
      trackEvent: (name, json) => window.__events.push({ name, properties: JSON.parse(json) }),
      revealPath: async () => false,
    };
    window.gatewayReady = Promise.resolve(gateway);
  });
}

test("the display name is saved from the profile, with the account's name when it is empty", async (t) => {
  await api("PUT", "/api/v1/profile", { display_name: "" });
  const page = await openPage(suite.browser, t);
  await page.goto(`${suite.server.base}/#/profile`);
  const field = page.getByRole("textbox", { name: "Display name" });
  const save = page.getByRole("button", { name: "Save", exact: true });
  await page.getByRole("button", { name: "Change your picture" }).and(page.locator(":enabled")).waitFor();
  assert.equal(await field.getAttribute("placeholder"), "Ann Lee");
  const section = page.getByRole("region", { name: "Profile" });
  await section.getByText("Ann Lee", { exact: true }).waitFor();
  await page.getByText("ann@example.com").waitFor();
  assert.equal(await field.getAttribute("maxlength"), "80");

  // Enter saves the trimmed name; the stored name with spaces around it is no change.
  await field.fill("  Ann Example ");
  const put = page.waitForResponse((r) => r.url().endsWith("/api/v1/profile") && r.request().method() === "PUT");
  await field.press("Enter");
  assert.deepEqual((await put).request().postDataJSON(), { display_name: "Ann Example" });
  await page.getByText("Profile saved.").waitFor();
  assert.equal((await api("GET", "/api/v1/profile")).display_name, "Ann Example");
  await field.fill(" Ann Example  ");
  assert.equal(await save.isDisabled(), true);
  await section.getByText("Ann Example", { exact: true }).waitFor();

  await checkAxe(page);
  await page.getByRole("button", { name: "Change your picture" }).click();
  const picker = page.getByRole("dialog", { name: "Your picture" });
  await picker.waitFor();
  await checkAxe(page, { include: '[role="dialog"]' });
  await picker.getByRole("button", { name: "Cancel" }).click();

  await page.getByRole("button", { name: "Sign out" }).click();
  const dialog = page.getByRole("alertdialog", { name: "Sign out of Quorvia?" });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
  await checkAxe(page, { include: '[role="alertdialog"]' });
  if (shots) await page.screenshot({ path: path.join(shots, "profile-sign-out.png") });

  // A refused sign-out: Escape does nothing while it runs, and the refusal shows in the dialog.
  let answer;
  const held = new Promise((resolve) => (answer = resolve));
  await page.route("**/api/v1/account/sign-out", async (route) => {
    await held;
    const detail = "Some changes have not reached Quorvia Cloud yet.";
    return route.fulfill({ status: 409, contentType: "application/json", body: JSON.stringify({ detail }) });
  });
  await dialog.getByRole("button", { name: "Sign out" }).click();
  await dialog.getByRole("button", { name: "Signing out…" }).waitFor();
  await page.keyboard.press("Escape");
  assert.equal(await dialog.getByRole("button", { name: "Cancel" }).isDisabled(), true);
  answer();
  await dialog.getByText("Some changes have not reached Quorvia Cloud yet.").waitFor();
  await dialog.getByRole("button", { name: "Sign out" }).and(page.locator(":enabled")).waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal((await api("GET", "/api/v1/account")).signed_in, true);
});

test("signing out after the confirmation starts the page afresh at the sign-in gate", async (t) => {
  // Its own backend, since the sign-out is real.
  const own = await startServer(pageServerBin, [], "page_server_listening");
  t.after(() => stopServer(own));
  await callRoute(own.base, "PUT", "/api/v1/config/system-settings", { language: "fr" });
  await callRoute(own.base, "PUT", "/api/v1/config/appearance", { theme: "light" });
  const page = await openPage(suite.browser, t, { locale: "ja-JP" });
  await page.goto(`${own.base}/#/profile`);
  await page.getByRole("heading", { name: "Compte" }).waitFor();
  await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
  await page.evaluate(() => sessionStorage.setItem("draft", "kept for this window"));
  assert.equal(await page.evaluate(() => localStorage.getItem("quorvia.theme")), "light");
  if (shots) await page.screenshot({ path: path.join(shots, "profile-fr-light.png") });

  await page.getByRole("button", { name: "Se déconnecter" }).click();
  const dialog = page.getByRole("alertdialog");
  const reloaded = page.waitForEvent("load");
  await dialog.getByRole("button", { name: "Se déconnecter" }).click();
  await reloaded;
  // The sign-in gate, in the system's language and the default theme, with nothing kept from before.
  await page.getByRole("heading", { name: "Quorvia にサインイン" }).waitFor();
  assert.deepEqual(
    await page.evaluate(() => ({
      hash: location.hash,
      dark: document.documentElement.classList.contains("dark"),
      local: Object.keys(localStorage).filter((k) => k !== "quorvia.theme"),
      theme: localStorage.getItem("quorvia.theme"),
      session: sessionStorage.length,
    })),
    { hash: "#/home", dark: true, local: [], theme: "dark", session: 0 },
  );
  assert.equal((await callRoute(own.base, "GET", "/api/v1/account")).signed_in, false);
});

test("choosing French switches the page at once, and a failed save switches it back", async (t) => {
  await api("PUT", "/api/v1/config/system-settings", { language: "" });
  const page = await openPage(suite.browser, t, { locale: "en-GB" });
  await page.goto(`${suite.server.base}/#/settings/system`);
  const menu = page.getByRole("combobox", { name: "Language" });
  await menu.and(page.locator(":enabled")).waitFor();
  assert.equal(await menu.locator("option").first().textContent(), "Same as this computer (English)");
  await checkAxe(page, { least: "moderate" });
  // Outside the shell there is no folder to open.
  assert.equal(await page.getByRole("button", { name: "Open recordings folder" }).count(), 0);
  if (shots) await page.screenshot({ path: path.join(shots, "system.png") });

  // The save is held until the page has turned French, then fails.
  let answer;
  const held = new Promise((resolve) => (answer = resolve));
  await page.route("**/api/v1/config/system-settings", async (route) => {
    if (route.request().method() !== "PUT") return route.continue();
    await held;
    return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ detail: "disk full" }) });
  });
  await menu.selectOption("fr");
  await page.getByRole("heading", { name: "Langue" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
  answer();
  await page.getByText("disk full").waitFor();
  await page.getByRole("heading", { name: "Language" }).waitFor();
  assert.equal(await menu.inputValue(), "");
  assert.equal(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem("quorvia.language")].join()), "en,");
  await page.unroute("**/api/v1/config/system-settings");

  // A save that goes through keeps French and stores it.
  const saved = page.waitForResponse(isSettingsPut);
  await menu.selectOption("fr");
  await saved;
  await page.getByRole("heading", { name: "Statistiques d'utilisation" }).waitFor();
  assert.equal((await api("GET", "/api/v1/config/system-settings")).language, "fr");
  if (shots) await page.screenshot({ path: path.join(shots, "system-fr.png") });
  await api("PUT", "/api/v1/config/system-settings", { language: "" });
});

test("by keyboard, a switch and the language select keep the focus through their saves", async (t) => {
  const start = { language: "", telemetry_enabled: false, update_check_enabled: true, recording_enabled: false };
  await api("PUT", "/api/v1/config/system-settings", start);
  t.after(() => api("PUT", "/api/v1/config/system-settings", start));
  const page = await openPage(suite.browser, t, { locale: "en-GB", viewport: { width: 1024, height: 700 } });
  await page.goto(`${suite.server.base}/#/settings/system`);
  const active = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);
  // The language select is found by its usage label: its name turns with the language chosen.
  const menu = page.locator('select[data-track-label="Language"]');
  const settled = (name) => (name === "Language" ? menu : page.getByRole("switch", { name })).and(page.locator(":not([aria-busy])"));

  const updates = page.getByRole("switch", { name: "Check for new versions" });
  await updates.and(page.locator(":enabled")).waitFor();
  await updates.focus();
  for (const want of ["false", "true"]) {
    const saved = page.waitForResponse(isSettingsPut);
    await page.keyboard.press("Space");
    assert.equal(await active(), "Check for new versions");
    await saved;
    await settled("Check for new versions").waitFor();
    assert.equal(await updates.getAttribute("aria-checked"), want);
    assert.equal(await active(), "Check for new versions");
  }

  await menu.focus();
  const values = [];
  for (const key of ["ArrowDown", "ArrowDown", "ArrowUp"]) {
    const saved = page.waitForResponse(isSettingsPut);
    await page.keyboard.press(key);
    await saved;
    await settled("Language").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "SELECT");
    values.push(await menu.inputValue());
  }
  assert.equal(new Set(values).size, 2, values.join());
  assert.equal(values[0], values[2]);
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "system-keyboard.png") });
});

test("turning analytics off stops usage events at once; the other switches save their fields", async (t) => {
  const start = { language: "", telemetry_enabled: true, update_check_enabled: true, recording_enabled: false };
  await api("PUT", "/api/v1/config/system-settings", start);
  const page = await openPage(suite.browser, t);
  await withShell(page);
  await page.goto(`${suite.server.base}/#/settings/system`);
  const analytics = page.getByRole("switch", { name: "Send usage analytics" });
  await analytics.and(page.locator(":enabled")).waitFor();
  const events = () => page.evaluate(() => window.__events);
  const clicks = async () => (await events()).filter((e) => e.name === "Click").map((e) => e.properties.label);

  const details = page.getByRole("button", { name: "How it works" });
  await details.click();
  assert.equal(await details.getAttribute("aria-expanded"), "true");
  assert.deepEqual(await clicks(), ["Recording details"]);

  // The update switch raises the window event once its save answers.
  await page.evaluate(() => {
    window.__updateChecks = 0;
    window.addEventListener("quorvia:update-check-changed", () => (window.__updateChecks += 1));
  });
  const updates = page.getByRole("switch", { name: "Check for new versions" });
  await updates.click();
  await page.waitForFunction(() => window.__updateChecks === 1);
  assert.equal(await updates.getAttribute("aria-checked"), "false");
  await page.getByRole("switch", { name: "Record agent browser sessions (for development)" }).click();
  await page.getByRole("switch", { name: "Record agent browser sessions (for development)", checked: true }).waitFor();

  // Without any recording yet, the folder cannot be shown.
  await page.getByRole("button", { name: "Open recordings folder" }).click();
  await page.getByText("No recordings yet — the folder is made with the first one.").waitFor();

  const off = page.waitForResponse(isSettingsPut);
  await analytics.click();
  await off;
  await page.getByRole("switch", { name: "Send usage analytics", checked: false }).and(page.locator(":enabled")).waitFor();
  const before = (await events()).length;
  await details.click();
  await page.getByRole("tab", { name: "AI providers" }).click();
  await page.getByRole("tab", { name: "System" }).click();
  await analytics.and(page.locator(":enabled")).waitFor();
  assert.equal((await events()).length, before, "nothing after analytics went off");
  assert.deepEqual((await clicks()).slice(-1), ["Usage analytics"]);
  const stored = await api("GET", "/api/v1/config/system-settings");
  assert.deepEqual([stored.telemetry_enabled, stored.update_check_enabled, stored.recording_enabled], [false, false, true]);
  await api("PUT", "/api/v1/config/system-settings", start);
});

test("a block that cannot load the settings says so and keeps its control disabled", async (t) => {
  const page = await openPage(suite.browser, t);
  await page.route("**/api/v1/config/system-settings", (route) =>
    route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ detail: "settings unreadable" }) }),
  );
  await page.goto(`${suite.server.base}/#/settings/system`);
  // Each of the four blocks tells its own failure.
  await page.getByText("settings unreadable").nth(3).waitFor();
  assert.equal(await page.getByRole("combobox", { name: "Language" }).isDisabled(), true);
  assert.equal(await page.getByRole("switch", { name: "Send usage analytics" }).isDisabled(), true);
});
