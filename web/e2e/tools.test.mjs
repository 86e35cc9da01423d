// The Tools tab of an agent's settings panel against `page_server`: agents are seeded through the agents
// route, the tab edits them, and the save bar writes them back through the same route.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { callRoute, newPage as openPage, shots, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, []);

const newPage = (t, options) => openPage(suite.browser, t, options);

const call = (method, route, body) => callRoute(suite.server.base, method, route, body);

// A real folder for a folder entry: the route checks that it exists.
function folder(name, mode = "read") {
  const where = path.join(suite.server.home, "folders", name);
  fs.mkdirSync(where, { recursive: true });
  return { path: where, mode, description: "" };
}

async function seed(name, config) {
  await call("POST", "/agent/agents", { name, label: name });
  return call("PUT", `/agent/agents/${name}`, { config: { label: name, ...config } });
}

async function openTools(page, name) {
  await page.goto(`${suite.server.base}/#/home?settings=tools&agent=${name}`);
  const panel = page.getByRole("dialog", { name: `${name}'s settings` });
  await panel.getByRole("tab", { name: /^Installed tools/ }).waitFor();
  return panel;
}

const installedTab = (panel) => panel.getByRole("tab", { name: /^Installed tools/ });
const count = async (panel) => (await installedTab(panel).textContent()).replace("Installed tools", "");

async function library(panel, tab) {
  await panel.getByRole("tab", { name: "Tool library" }).click();
  await panel.getByRole("tablist", { name: "Tool library" }).getByRole("tab", { name: tab }).click();
}

test("packs: devtools brings the browser, the browser takes devtools away, and the catalog is fetched once", async (t) => {
  await seed("packs", { browser_access: false, websites: [{ description: "Docs", address: "https://example.com" }] });
  const page = await newPage(t);
  const catalogCalls = [];
  page.on("request", (r) => r.url().includes("/api/v1/config/tools") && catalogCalls.push(r.url()));
  const panel = await openTools(page, "packs");
  assert.equal(await count(panel), "1");
  await panel.getByText("1 website").waitFor();

  // A site kind with entries is installed, so the Website library tab no longer offers it.
  await library(panel, "Website");
  const offered = panel.getByRole("tabpanel", { name: "Website" });
  await offered.getByRole("button", { name: "Add Open Gmail" }).waitFor();
  assert.equal(await offered.getByRole("button", { name: "Add Website" }).count(), 0);
  const addDevtools = offered.getByRole("button", { name: "Add Web development tools" });
  assert.equal(await addDevtools.getAttribute("data-tooltip"), "Adds Browser access too: these tools work through the browser.");
  await addDevtools.click();
  // Both packs left the library.
  assert.equal(await offered.getByRole("button", { name: "Add Browser access" }).count(), 0);
  assert.equal(await addDevtools.count(), 0);
  if (shots) await page.screenshot({ path: path.join(shots, "tools-library.png") });

  await installedTab(panel).click();
  assert.equal(await count(panel), "3");
  await panel.getByText("No browser chosen yet").waitFor();
  await panel.getByText("Choose a browser on the Browser access card: these tools work through it.").waitFor();

  // The catalog dialog, opened twice, asks for the catalog once.
  const show = panel.getByRole("button", { name: "Show the tools in Web development tools" });
  for (const close of ["Escape", "button"]) {
    await show.click();
    const dialog = page.getByRole("dialog", { name: "Web development tools" });
    await dialog.getByText(/^\d+ tools$/).waitFor();
    assert.ok((await dialog.locator("code").count()) > 0);
    if (shots && close === "Escape") await page.screenshot({ path: path.join(shots, "tools-catalog.png") });
    if (close === "Escape") await page.keyboard.press("Escape");
    else await dialog.getByRole("button", { name: "Close" }).last().click();
    await dialog.waitFor({ state: "detached" });
  }
  // Escape closed the catalog only, not the panel behind it.
  await panel.waitFor();
  assert.equal(catalogCalls.length, 1);
  if (shots) await page.screenshot({ path: path.join(shots, "tools-installed.png") });

  await panel.getByRole("button", { name: "Remove Browser access" }).click();
  assert.equal(await panel.getByRole("button", { name: "Remove Web development tools" }).count(), 0);
  assert.equal(await count(panel), "1");
});

test("removing a tool by keyboard moves the focus to the next tool, the one before it at the end, then the library", async (t) => {
  await seed("removals", { browser_access: false, folders: [folder("alpha"), folder("beta"), folder("gamma")] });
  const page = await newPage(t);
  const panel = await openTools(page, "removals");
  // The title of the tool whose row has the focus, or the name of the focused control outside the rows.
  const focused = () =>
    page.evaluate(() => {
      const active = document.activeElement;
      const row = active?.closest(".grid > div");
      return row ? row.querySelector(".font-medium")?.textContent : active?.textContent;
    });
  for (const [name, next] of [
    ["beta", "gamma"],
    ["gamma", "alpha"],
    ["alpha", "Tool library"],
  ]) {
    const remove = panel.getByRole("button", { name: `Remove ${name}` });
    await remove.focus();
    await page.keyboard.press("Enter");
    await remove.waitFor({ state: "detached" });
    assert.equal(await focused(), next, `after removing ${name}`);
  }
});

test("a failed catalog fetch shows its error and is asked again at the next opening", async (t) => {
  await seed("catalog", {});
  const page = await newPage(t);
  const panel = await openTools(page, "catalog");
  await page.route("**/api/v1/config/tools", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: '{"detail":"The catalog is not ready."}' }),
  );
  const show = panel.getByRole("button", { name: "Show the tools in Browser access" });
  await show.click();
  const dialog = page.getByRole("dialog", { name: "Browser access" });
  await dialog.getByRole("alert").getByText("The catalog is not ready.").waitFor();
  await dialog.getByRole("button", { name: "Close" }).first().click();
  await page.unroute("**/api/v1/config/tools");
  await show.click();
  await dialog.getByText(/^\d+ tools$/).waitFor();
  assert.equal(await dialog.getByText("The catalog is not ready.").count(), 0);
});

test("the folder and PostgreSQL '+' stop at twenty folders and ten connections", async (t) => {
  const folders = Array.from({ length: 20 }, (_, i) => folder(`f${i}`));
  const postgres = Array.from({ length: 10 }, (_, i) => ({
    name: `db${i}`,
    host: "127.0.0.1",
    port: 5432,
    database: "app",
    user: "ann",
    ssl: "disable",
  }));
  await seed("full", { folders, postgres_databases: postgres });
  const page = await newPage(t);
  const panel = await openTools(page, "full");
  await library(panel, "Local File & Folder");
  assert.equal(await panel.getByRole("button", { name: "Add Local Folder" }).isDisabled(), true);
  assert.equal(await panel.getByRole("button", { name: "Add Run local program" }).isDisabled(), false);
  await library(panel, "Database");
  assert.equal(await panel.getByRole("button", { name: "Add PostgreSQL" }).isDisabled(), true);

  // One fewer of each opens the kind again.
  await installedTab(panel).click();
  await panel.getByRole("button", { name: "Remove f19" }).click();
  await panel.getByRole("button", { name: "Remove db9" }).click();
  await library(panel, "Database");
  assert.equal(await panel.getByRole("button", { name: "Add PostgreSQL" }).isDisabled(), false);
  await library(panel, "Local File & Folder");
  assert.equal(await panel.getByRole("button", { name: "Add Local Folder" }).isDisabled(), false);
});

test("an agent that lives in the cloud has its PostgreSQL connections set up on the website", async (t) => {
  await seed("cloudy", { home: "cloud", home_name: "Quorvia Cloud" });
  const page = await newPage(t);
  const panel = await openTools(page, "cloudy");
  await library(panel, "Database");
  const note = panel.getByText("Set up on the website");
  assert.equal(
    await note.getAttribute("data-tooltip"),
    "This agent lives in Quorvia Cloud: its PostgreSQL connections are kept there, set up on the Quorvia website in its settings, on Tools.",
  );
  assert.equal(await panel.getByRole("button", { name: "Add PostgreSQL" }).count(), 0);
  assert.equal(await panel.getByRole("button", { name: "Add Local database" }).isDisabled(), false);
});

test("the local database name shows its three states and is saved through the save bar", async (t) => {
  await seed("notes", {});
  const page = await newPage(t);
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().endsWith("/agent/agents/notes") && puts.push(r.postDataJSON()));
  const panel = await openTools(page, "notes");
  await library(panel, "Database");
  await panel.getByRole("button", { name: "Add Local database" }).click();
  await installedTab(panel).click();

  const field = panel.getByRole("textbox", { name: "Database name" });
  await panel.getByText("Name the database to give the agent its tools.").waitFor();
  await field.fill("-notes");
  await panel.getByText("Use up to 63 letters, digits, spaces, _ or -, starting with a letter or digit.").waitFor();
  assert.equal(await field.getAttribute("aria-invalid"), "true");
  await field.fill("1 notes");
  await panel.getByText("Stored as ~/Quorvia/databases/1 notes.sqlite — made the first time the agent uses it.").waitFor();
  assert.equal(await field.getAttribute("aria-invalid"), null);
  if (shots) await page.screenshot({ path: path.join(shots, "tools-sqlite.png") });

  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Unsaved changes").waitFor({ state: "detached" });
  assert.equal(puts.length, 1);
  assert.equal(puts[0].config.sqlite_database, "1 notes");
  const stored = await call("GET", "/agent/agents/notes");
  assert.equal(stored.config.sqlite_database, "1 notes");
});

test("a person who may not edit sees the installed tools only, without their buttons", async (t) => {
  await seed("viewed", { docker_access: true, folders: [folder("docs", "write")] });
  const page = await newPage(t);
  await page.route("**/api/v1/config/users/me", (route) =>
    route.fulfill({
      status: 200,
      contentType: "application/json",
      body: JSON.stringify({ email: "bo@example.com", user_role: "AGENT_VIEWER" }),
    }),
  );
  await page.goto(`${suite.server.base}/#/home?settings=tools&agent=viewed`);
  const panel = page.getByRole("dialog", { name: "viewed's settings" });
  await panel.getByText(`Read and write · ${path.join(suite.server.home, "folders", "docs")}`).waitFor();
  assert.equal(await panel.getByRole("tab", { name: "Tool library" }).count(), 0);
  assert.equal(await panel.getByRole("button", { name: /^(Remove|Change) / }).count(), 0);
  assert.equal(await panel.getByRole("checkbox", { name: /Allow changes/ }).isDisabled(), true);
});

test("the browser dialog: Chrome on this computer opens its set-up until it is paired, then is chosen and saved", async (t) => {
  await seed("browse", {});
  const page = await newPage(t);
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().endsWith("/agent/agents/browse") && puts.push(r.postDataJSON()));
  const panel = await openTools(page, "browse");
  await panel.getByRole("button", { name: "No browser chosen yet" }).click();
  const dialog = page.getByRole("dialog", { name: "Choose the browser" });
  const select = dialog.getByRole("combobox", { name: "Browser" });
  const options = await select.locator("option").allTextContents();
  assert.deepEqual(options, ["No browser chosen yet", "Chrome on this computer…", "Edge on this computer…"]);

  await select.selectOption({ label: "Chrome on this computer…" });
  const setup = page.getByRole("dialog", { name: "Set up browser access" });
  await setup.waitFor();
  if (shots) await page.screenshot({ path: path.join(shots, "tools-browser-setup.png") });
  await setup.getByRole("button", { name: "Cancel" }).click();
  await setup.waitFor({ state: "detached" });
  assert.equal(await select.inputValue(), "");

  // Once the probe is paired, the same choice picks its machine with no set-up.
  const { machine } = await call("POST", "/api/v1/config/browser-probe/install", { browser: "chrome" });
  await select.selectOption({ label: "Chrome on this computer…" });
  await select.locator("option", { hasText: machine }).waitFor({ state: "attached" });
  assert.equal(await select.inputValue(), `m:${machine}`);
  assert.equal(await setup.count(), 0);
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached" });
  await panel.getByText(`Uses ${machine}`).waitFor();

  // Escape in the dialog closes the dialog only.
  await panel.getByRole("button", { name: `Uses ${machine}` }).click();
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Unsaved changes").waitFor({ state: "detached" });
  assert.equal(puts.at(-1).config.browser, machine);
  assert.equal((await call("GET", "/agent/agents/browse")).config.browser, machine);
});
