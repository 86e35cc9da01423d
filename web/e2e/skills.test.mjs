// The Skills tab of an agent's settings panel against `page_server`'s real skills library (a folder on
// disk, synchronised with the fake cloud) and its real agent routes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { answerQuestion, callRoute, keyed, newPage as openPage, shots, withPageServer } from "./support.mjs";

let libraryDir;

const suite = withPageServer({ before, after }, [], async () => {
  const answer = await fetch(keyed(suite.server.base, "/api/v1/skills"));
  libraryDir = (await answer.json()).path;
  // A skill folder whose SKILL.md has no front matter: the library lists it with its error.
  fs.mkdirSync(path.join(libraryDir, "broken"), { recursive: true });
  fs.writeFileSync(path.join(libraryDir, "broken", "SKILL.md"), "Just some notes.\n");
  await api("POST", "/api/v1/skills", { name: "notes", description: "Keeps notes.", instructions: "", scripts: [] });
});

const newPage = (t, options) => openPage(suite.browser, t, options);

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);

// A fresh agent of the person's own with `skills`, and its panel opened on the Skills tab.
async function openAgent(t, name, skills = []) {
  await api("POST", "/agent/agents", { name, label: name });
  if (skills.length > 0) await api("PUT", `/agent/agents/${name}`, { config: { label: name, skills } });
  const page = await newPage(t);
  // The tab loads the library and then syncs it as it shows.
  const synced = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/api/v1/skills/sync"));
  synced.catch(() => undefined); // tests that do not wait for it may end first
  await page.goto(`${suite.server.base}/#/home?settings=skills&agent=${name}`);
  const panel = page.getByRole("dialog", { name: `${name}'s settings` });
  await panel.getByText("Skills are written know-how", { exact: false }).waitFor();
  return { page, panel, synced };
}

const savedSkills = async (name) => (await api("GET", `/agent/agents/${name}`)).config.skills;

// Route calls the page made, as "METHOD path" with their bodies.
function calls(page) {
  const seen = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith("/api/v1/skills")) seen.push({ call: `${r.method()} ${url.pathname}`, body: r.postDataJSON() });
  });
  return seen;
}

test("a skill made from the panel is ticked, changed without its name, and unticked when deleted", async (t) => {
  const { page, panel } = await openAgent(t, "ann-a");
  const seen = calls(page);
  await panel.getByRole("button", { name: "New skill" }).click();
  let dialog = page.getByRole("dialog", { name: "New skill" });
  // The checks come first: a bad script name sends nothing.
  await dialog.getByRole("textbox", { name: "Name", exact: true }).fill("weather");
  await dialog.getByRole("textbox", { name: "What it is for" }).fill("Forecasts for a city.");
  await dialog.getByRole("button", { name: "Add a script" }).click();
  await dialog.getByRole("textbox", { name: "Script name" }).fill("Forecast");
  await dialog.getByRole("textbox", { name: "Command" }).fill("python3 forecast.py");
  await dialog.getByRole("button", { name: "Make the skill" }).click();
  await dialog.getByText("A script's name is lowercase letters, digits and _, starting with a letter.").waitFor();
  assert.deepEqual(
    seen.filter((c) => c.call === "POST /api/v1/skills"),
    [],
  );
  await dialog.getByRole("textbox", { name: "Script name" }).fill("forecast");
  await dialog.getByRole("textbox", { name: "Instructions" }).fill("Ask the forecast script.\n");
  if (shots) await page.screenshot({ path: path.join(shots, "skill-dialog.png") });
  await dialog.getByRole("textbox", { name: "What it is for" }).press("Enter");
  await dialog.waitFor({ state: "detached" });
  const box = panel.getByRole("checkbox", { name: "Give this agent weather" });
  await box.waitFor();
  assert.equal(await box.isChecked(), true);
  assert.deepEqual(seen.find((c) => c.call === "POST /api/v1/skills").body, {
    name: "weather",
    description: "Forecasts for a city.",
    instructions: "Ask the forecast script.\n",
    scripts: [{ name: "forecast", command: "python3 forecast.py", description: "" }],
  });
  await panel.getByText("Files: 1 · Scripts: 1").waitFor();

  // Changing it: no name field, and no name sent.
  await panel.getByRole("button", { name: "Change weather" }).click();
  dialog = page.getByRole("dialog", { name: "Change the skill" });
  await dialog.getByRole("textbox", { name: "Script name" }).waitFor();
  assert.equal(await dialog.getByRole("textbox", { name: "Name", exact: true }).count(), 0);
  await dialog.getByRole("textbox", { name: "What it is for" }).fill("Forecasts for any city.");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached" });
  await panel.getByText("Forecasts for any city.").waitFor();
  const put = seen.find((c) => c.call === "PUT /api/v1/skills/weather").body;
  assert.equal("name" in put, false);
  assert.equal(put.description, "Forecasts for any city.");

  // The tick is an unsaved edit until the save bar saves it; deleting the skill takes it back.
  await page.getByRole("button", { name: "Save", exact: true }).waitFor();
  await panel.getByRole("button", { name: "Delete weather" }).click();
  assert.match(await answerQuestion(page, true), /^Delete the skill weather\? Its folder/);
  await box.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Save", exact: true }).waitFor({ state: "detached" });
  assert.equal(fs.existsSync(path.join(libraryDir, "weather")), false);
});

test("an unreadable skill shows its error and cannot be ticked or changed", async (t) => {
  const { page, panel } = await openAgent(t, "ann-b");
  const box = panel.getByRole("checkbox", { name: "Give this agent broken" });
  await box.waitFor();
  assert.equal(await box.isDisabled(), true);
  await panel.getByText("SKILL.md starts with a line '---'", { exact: false }).waitFor();
  assert.equal(await panel.getByRole("button", { name: "Change broken" }).count(), 0);
  await panel.getByRole("button", { name: "Show broken in its folder" }).waitFor();
  if (shots) await page.screenshot({ path: path.join(shots, "skills-tab.png") });

  // Every control of the tab and of the dialog has a name, and Escape closes only the dialog.
  const unnamed = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[role="tabpanel"] :is(button, input, textarea)')]
        .filter((c) => !(c.getAttribute("aria-label") || c.labels?.[0]?.textContent || c.textContent).trim())
        .map((c) => c.outerHTML),
    );
  assert.deepEqual(await unnamed(), []);
  await panel.getByRole("button", { name: "New skill" }).click();
  const dialog = page.getByRole("dialog", { name: "New skill" });
  await dialog.getByRole("button", { name: "Add a script" }).click();
  assert.deepEqual(await unnamed(), []);
  await dialog.getByRole("textbox", { name: "Name", exact: true }).focus();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await panel.isVisible(), true);
});

test("the agent's skills the library lacks are chips, and the ticked skills are saved by the save bar", async (t) => {
  const { page, panel } = await openAgent(t, "ann-c", ["ghost", "elsewhere"]);
  await panel.getByText("Not on this computer yet (they come with the next sync):").waitFor();
  if (shots) await page.screenshot({ path: path.join(shots, "skills-chips.png") });
  await panel.getByRole("button", { name: "Take ghost away" }).click();
  assert.equal(await panel.getByRole("button", { name: "Take ghost away" }).count(), 0);
  await panel.getByRole("checkbox", { name: "Give this agent notes" }).check();
  const saved = page.waitForResponse((r) => r.request().method() === "PUT" && r.url().endsWith("/agent/agents/ann-c"));
  await page.getByRole("button", { name: "Save", exact: true }).click();
  assert.deepEqual((await saved).request().postDataJSON().config.skills, ["elsewhere", "notes"]);
  assert.equal((await saved).ok(), true);
  assert.deepEqual(await savedSkills("ann-c"), ["elsewhere", "notes"]);
});

test("a sync answer without the library fetches it again, and the sync state shows", async (t) => {
  const { page, panel, synced } = await openAgent(t, "ann-d");
  await synced;
  await panel.getByRole("button", { name: "Sync now" }).waitFor();
  const seen = calls(page);
  await page.route("**/api/v1/skills/sync", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "{}" }));
  await panel.getByRole("button", { name: "Sync now" }).click();
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/skills" && r.request().method() === "GET");
  assert.deepEqual(
    seen.map((c) => c.call),
    ["POST /api/v1/skills/sync", "GET /api/v1/skills"],
  );
  await panel.getByRole("checkbox", { name: "Give this agent broken" }).waitFor();
  // The broken skill cannot go to the cloud.
  await panel.getByText(/^Synced with Quorvia Cloud at \d{1,2}:\d\d/).waitFor();
  await panel.getByText("1 could not be synced: broken").waitFor();
});

test("a person who may not edit the agent cannot tick skills or take names away", async (t) => {
  await api("POST", "/agent/agents", { name: "ann-e", label: "ann-e" });
  await api("PUT", "/agent/agents/ann-e", { config: { label: "ann-e", skills: ["ghost"] } });
  const page = await newPage(t);
  await page.route("**/api/v1/config/users/me", (route) =>
    route.fulfill({
      status: 200,
      contentType: "application/json",
      body: JSON.stringify({ user_role: "AGENT_VIEWER", email: "ann@example.com" }),
    }),
  );
  await page.goto(`${suite.server.base}/#/home?settings=skills&agent=ann-e`);
  const panel = page.getByRole("dialog", { name: "ann-e's settings" });
  const box = panel.getByRole("checkbox", { name: "Give this agent notes" });
  await box.waitFor();
  assert.equal(await box.isDisabled(), true);
  await panel.getByText("ghost", { exact: true }).waitFor();
  assert.equal(await panel.getByRole("button", { name: "Take ghost away" }).count(), 0);
});
