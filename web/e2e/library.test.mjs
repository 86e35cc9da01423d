// The Tools and Skills libraries against `page_server`, with agents and their configurations saved through
// the real agent routes before the page loads.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { callRoute, checkAxe, newPage as openPage, shots, withPageServer } from "./support.mjs";

const call = (method, route, body) => callRoute(suite.server.base, method, route, body);

// Saves `changes` over the agent's stored configuration, adding the agent first unless it is built in.
async function seedAgent(name, label, changes) {
  if (label) await call("POST", "/agent/agents", { name, label });
  const { config } = await call("GET", `/agent/agents/${name}`);
  await call("PUT", `/agent/agents/${name}`, { config: { ...config, ...changes } });
}

const suite = withPageServer({ before, after }, [], async () => {
  // Browser access off is not counted for the browser or its development tools; an empty database name
  // still gives the local database; browser access on without devtools counts for the browser only.
  await seedAgent("quorvia", undefined, { label: "Quorvia", browser_access: false });
  await seedAgent("ann-b", "Ann B", { browser_access: false, browser_devtools: true, sqlite_database: "" });
  await seedAgent("cy", "Cy", { browser_access: true, browser_devtools: false, skills: ["missing-here"] });
});

const newPage = (t, options) => openPage(suite.browser, t, options);

const card = (panel, title) => panel.locator(".grid > div").filter({ has: panel.page().getByText(title, { exact: true }) });

async function openTab(page, name) {
  await page.getByRole("tablist", { name: "Tools" }).getByRole("tab", { name }).click();
  return page.getByRole("tabpanel", { name });
}

// The items of `menu` once it is drawn: reading them straight after the click that opens it finds none on a
// busy machine.
async function menuItems(menu) {
  await menu.getByRole("menuitem").first().waitFor();
  return (await menu.getByRole("menuitem").allTextContents()).map((s) => s.trim());
}

test("tools library: counts by configuration, tabs, and adding opens the agent's settings", async (t) => {
  const page = await newPage(t);
  await page.goto(suite.server.base + "/#/tools");
  await page.getByText("Every tool your agents can use, and which agents have each.", { exact: false }).waitFor();
  assert.equal(await page.getByRole("tab", { name: "Local File & Folder" }).getAttribute("aria-selected"), "true");

  const website = await openTab(page, "Website");
  const browserCard = card(website, "Browser access");
  await browserCard.getByRole("button", { name: "Used by 1 agent" }).click();
  const users = browserCard.getByRole("menu", { name: "Used by 1 agent" });
  assert.deepEqual(await menuItems(users), ["Cy"]);
  if (shots) await page.screenshot({ path: path.join(shots, "tools-library-used-by.png") });
  assert.equal(await users.getByRole("menuitem", { name: "Cy" }).getAttribute("data-tooltip"), "Open Cy's settings");
  await page.mouse.click(5, 5);
  await users.waitFor({ state: "detached" });
  // Devtools asked for with browser access off counts for nobody.
  assert.equal(
    await card(website, "Web development tools")
      .getByRole("button", { name: /^Used by/ })
      .count(),
    0,
  );
  await browserCard.getByRole("button", { name: "Add Browser access to an agent" }).click();
  assert.deepEqual(await menuItems(browserCard.getByRole("menu")), ["Quorvia", "Ann B"]);
  await page.keyboard.press("Escape");
  await browserCard.getByRole("menu").waitFor({ state: "detached" });
  await card(website, "Browser access").getByRole("list", { name: "Runs on" }).getByText("Desktop").waitFor();

  const database = await openTab(page, "Database");
  await card(database, "Local database").getByRole("button", { name: "Used by 1 agent" }).click();
  assert.deepEqual(await menuItems(card(database, "Local database").getByRole("menu")), ["Ann B"]);
  const postgresChips = card(database, "PostgreSQL").getByRole("list", { name: "Runs on" }).getByRole("listitem");
  assert.deepEqual(await postgresChips.allTextContents(), ["Desktop", "Cloud"]);
  assert.equal(await postgresChips.nth(1).getAttribute("data-tooltip"), "Runs in Quorvia Cloud, with no computer needed.");

  const docker = await openTab(page, "Docker");
  assert.deepEqual(
    await docker.locator(".grid > div").evaluateAll((cards) => cards.map((c) => c.querySelector(".font-medium")?.textContent)),
    ["Run in a container"],
  );
  const more = await openTab(page, "More");
  await more.getByText("More tools are coming.").waitFor();
  await checkAxe(page);

  // A folder may be added to every agent; the built-in agent's settings have no agent part.
  const local = await openTab(page, "Local File & Folder");
  if (shots) await page.screenshot({ path: path.join(shots, "tools-library.png"), fullPage: true });
  const folder = card(local, "Local Folder");
  await folder.getByRole("button", { name: "Add Local Folder to an agent" }).click();
  assert.deepEqual(await menuItems(folder.getByRole("menu")), ["Quorvia", "Ann B", "Cy"]);
  if (shots) await page.screenshot({ path: path.join(shots, "tools-library-add-menu.png") });
  await folder.getByRole("menuitem", { name: "Quorvia" }).click();
  await page.waitForURL((url) => url.hash === "#/home?settings=tools");

  await page.goto(suite.server.base + "/#/tools");
  await card(page.getByRole("tabpanel"), "Local Folder").getByRole("button", { name: "Add Local Folder to an agent" }).click();
  await page.getByRole("menuitem", { name: "Ann B" }).click();
  await page.waitForURL((url) => url.hash === "#/home?settings=tools&agent=ann-b");
});

test("tools library: the add menu and the used-by menu work by keyboard", async (t) => {
  const page = await newPage(t);
  await page.goto(suite.server.base + "/#/tools");
  const tabs = page.getByRole("tablist", { name: "Tools" });
  await tabs.getByRole("tab", { name: "Local File & Folder" }).focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await tabs.getByRole("tab", { name: "Website" }).getAttribute("aria-selected"), "true");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Website");

  const browserCard = card(page.getByRole("tabpanel", { name: "Website" }), "Browser access");
  const add = browserCard.getByRole("button", { name: "Add Browser access to an agent" });
  await add.focus();
  await page.keyboard.press("Enter");
  const menu = browserCard.getByRole("menu", { name: "Add Browser access to an agent" });
  await menu.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "menuitem");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "Ann B");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(await add.evaluate((el) => el === document.activeElement), true);

  // Tab out of either menu, forwards or back, closes it.
  for (const [toggle, key] of [
    [add, "Tab"],
    [add, "Shift+Tab"],
    [browserCard.getByRole("button", { name: "Used by 1 agent" }), "Tab"],
  ]) {
    await toggle.focus();
    await page.keyboard.press("Enter");
    await browserCard.getByRole("menu").waitFor();
    await page.keyboard.press(key);
    await browserCard.getByRole("menu").waitFor({ state: "detached" });
  }

  const badge = browserCard.getByRole("button", { name: "Used by 1 agent" });
  await badge.focus();
  await page.keyboard.press("Enter");
  await browserCard.getByRole("menu", { name: "Used by 1 agent" }).waitFor();
  await page.keyboard.press("Escape");
  await browserCard.getByRole("menu").waitFor({ state: "detached" });
  assert.equal(await badge.evaluate((el) => el === document.activeElement), true);
  // Once the first agent's tip shows, one Escape still closes the menu. The tip lies outside every landmark
  // yet leaves axe's region rule met, and the agent's description still holds its text.
  await page.keyboard.press("Enter");
  const tip = page.locator('[role="tooltip"]');
  await tip.filter({ hasText: "Open Cy's settings" }).waitFor();
  const { violations } = await new AxeBuilder({ page }).withRules(["region"]).analyze();
  assert.deepEqual(
    violations.flatMap((v) => v.nodes.map((n) => n.target.join(" "))),
    [],
  );
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  const item = nodes.find((n) => n.role?.value === "menuitem" && n.name?.value === "Cy");
  assert.equal(item?.description?.value, "Open Cy's settings");
  await page.keyboard.press("Escape");
  await browserCard.getByRole("menu").waitFor({ state: "detached" });
  assert.equal(await tip.count(), 0);
  assert.equal(await badge.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.waitForURL((url) => url.hash === "#/home?settings=tools&agent=cy");
});

test("tools library: follows app changes, and an agent whose configuration fails counts for nothing", async (t) => {
  const page = await newPage(t);
  await page.route(/\/agent\/agents\/cy$/, (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ detail: "Cy could not be read." }) }),
  );
  await page.goto(suite.server.base + "/#/tools");
  const website = await openTab(page, "Website");
  const browserCard = card(website, "Browser access");
  await browserCard.getByRole("button", { name: "Add Browser access to an agent" }).click();
  assert.deepEqual(await menuItems(browserCard.getByRole("menu")), ["Quorvia", "Ann B", "Cy"]);
  assert.equal(await browserCard.getByRole("button", { name: /^Used by/ }).count(), 0);
  await page.keyboard.press("Escape");

  // Docker access appears in its tab once an agent has it, after the next app change.
  const docker = await openTab(page, "Docker");
  await card(docker, "Run in a container").waitFor();
  assert.equal(await card(docker, "Docker").count(), 0);
  await seedAgent("quorvia", undefined, { docker_access: true });
  t.after(() => seedAgent("quorvia", undefined, { docker_access: false }));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("quorvia:app-changed", { detail: {} })));
  await card(docker, "Docker").getByRole("button", { name: "Used by 1 agent" }).waitFor();
});

test("skills library: a skill made here shows that no agent has it yet", async (t) => {
  const page = await newPage(t);
  await page.goto(suite.server.base + "/#/skills");
  await page.getByText("Your skills library: each skill is a folder on this computer", { exact: false }).waitFor();
  await page.getByText("No skills yet. Make one, or add a folder that holds a SKILL.md.").waitFor();

  await page.getByRole("button", { name: "New skill" }).click();
  const dialog = page.getByRole("dialog", { name: "New skill" });
  await dialog.getByLabel("Name").fill("weather");
  await dialog.getByLabel("What it is for").fill("Forecasts for a city; use for weather questions.");
  await dialog.getByRole("button", { name: "Make the skill" }).click();
  await dialog.waitFor({ state: "detached" });

  const skill = page.locator(".grid > div").filter({ has: page.getByText("weather", { exact: true }) });
  await skill.getByText("No agent has it yet.").waitFor();
  await skill.getByText(/^Files: \d+ · Scripts: 0$/).waitFor();
  for (const name of ["Change weather", "Show weather in its folder", "Delete weather"]) {
    await skill.getByRole("button", { name }).waitFor();
  }
  await skill.getByRole("button", { name: "Add weather to an agent" }).click();
  assert.deepEqual(await menuItems(skill.getByRole("menu")), ["Quorvia", "Ann B", "Cy"]);
  if (shots) await page.screenshot({ path: path.join(shots, "skills-library.png"), fullPage: true });
  await page.getByRole("menuitem", { name: "Cy" }).click();
  await page.waitForURL((url) => url.hash === "#/home?settings=skills&agent=cy");

  // Once an agent has the skill, its card names the agent and leads to its settings on Skills.
  await seedAgent("ann-b", undefined, { skills: ["weather"] });
  await page.goto(suite.server.base + "/#/skills");
  const used = page.locator(".grid > div").filter({ has: page.getByText("weather", { exact: true }) });
  await used.getByRole("button", { name: "Ann B" }).waitFor();
  assert.equal(await used.getByRole("button", { name: "Ann B" }).getAttribute("data-tooltip"), "Open Ann B's settings");
  assert.deepEqual(await menuItems(await openAddMenu(used, "weather")), ["Quorvia", "Cy"]);
  await checkAxe(page);
  await page.keyboard.press("Escape");
  await used.getByRole("button", { name: "Ann B" }).click();
  await page.waitForURL((url) => url.hash === "#/home?settings=skills&agent=ann-b");
});

async function openAddMenu(scope, name) {
  await scope.getByRole("button", { name: `Add ${name} to an agent` }).click();
  const menu = scope.getByRole("menu");
  await menu.waitFor();
  return menu;
}
