// A task's page in Chromium against page_server: its tabs, the start buttons and why they are blocked, the
// model taken by itself, runs that end, runs that are stopped, the browser chosen on General, and the names
// of its controls. The model
// answers a plan holding "take a moment" after two seconds and "take your time" after thirty.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { callRoute, checkAxe, newPage as openPage, shots, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, ["--slow-answer", "2"]);

const newPage = (t, options) => openPage(suite.browser, t, options);

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);

// The first model of the first provider that can answer, as the models route lists them.
async function firstModel() {
  const { providers } = await api("GET", "/api/v1/chat/models");
  const first = providers.find((p) => p.configured && p.models.length > 0);
  return `${first.provider}:${first.models[0].id}`;
}

async function seedTask(name, fields = {}) {
  const made = await api("POST", "/api/v1/tasks", { name });
  if (Object.keys(fields).length > 0) await api("PUT", `/api/v1/tasks/${made.id}`, fields);
  return made.id;
}

const main = (page) => page.locator("main");
const tab = (page, name) => main(page).getByRole("tab", { name, exact: true });
const runPanel = (page) => main(page).getByRole("tabpanel", { name: "Run" });
// The tab row's start button, then the Run tab's.
// The quick start sits beside the tab row, outside its tablist.
const quickStart = (page) =>
  main(page).getByRole("tablist").locator("xpath=following-sibling::*[not(@role='tabpanel')]").getByRole("button");
const runStart = (page) => runPanel(page).getByRole("button", { name: /^(Start|Running…)$/ });
const chip = (page) => runPanel(page).locator("[data-run] [data-status]");
const needsPlan = "Write the plan on the Plan tab before running this task.";

test("a task without a plan opens on Run with both starts blocked, and a written plan gets the first model", async (t) => {
  const id = await seedTask("Daily sales");
  const page = await newPage(t);
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().endsWith(`/api/v1/tasks/${id}`) && puts.push(r.postDataJSON()));
  await page.goto(`${suite.server.base}/#/tasks/${id}`);

  assert.equal(await tab(page, "Run").getAttribute("aria-selected"), "true");
  await runPanel(page).getByText(needsPlan).waitFor();
  for (const button of [quickStart(page), runStart(page)]) {
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.getAttribute("data-tooltip"), needsPlan);
  }
  await runPanel(page).getByText("Not run yet. Press Start to run it now.").waitFor();
  await checkAxe(page);

  // The plan, written on its tab and saved with the save bar.
  await tab(page, "Plan").click();
  await main(page).getByRole("textbox").fill("Summarise yesterday's sales.");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Unsaved changes").waitFor({ state: "hidden" });
  await tab(page, "Run").click();

  const model = await firstModel();
  await page.waitForFunction((value) => document.querySelector("#task-model")?.value === value, model);
  await runPanel(page).getByText(needsPlan).waitFor({ state: "hidden" });
  await page.waitForFunction(() => document.querySelector('[role="tablist"] + :not([role="tabpanel"]) button')?.disabled === false);
  const task = await api("GET", `/api/v1/tasks/${id}`);
  assert.equal(task.prompt, "Summarise yesterday's sales.");
  assert.equal(task.chat_model, model);
  // Each save names the revision of the copy it was based on: the model's, the one the plan's save answered.
  const [plan, chosen] = puts.slice(-2).map((p) => p.revision);
  assert.ok(Number.isInteger(plan) && plan < chosen && chosen < task.revision, `revisions ${plan}, ${chosen}, ${task.revision}`);
  assert.deepEqual(puts.at(-1), {
    label: "",
    prompt: "Summarise yesterday's sales.",
    chat_model: model,
    browser_access: true,
    browser: "",
    browser_devtools: false,
    revision: chosen,
  });
  if (shots) await page.screenshot({ path: path.join(shots, "task-page-run-empty.png") });
});

test("Start shows the run running, then done with its answer and no steps", async (t) => {
  const model = await firstModel();
  const id = await seedTask("Slow sales", { prompt: "Please take a moment over the sales.", chat_model: model });
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/tasks/${id}`);

  await runStart(page).click();
  await chip(page).filter({ hasText: "Running" }).waitFor();
  await runPanel(page).getByText("The agent is working on it…").waitFor();
  assert.equal(await runPanel(page).getByRole("button", { name: "Stop" }).isVisible(), true);
  // The tab row's button follows the task list, read again after the start.
  await quickStart(page)
    .and(page.getByRole("button", { name: "Running…" }))
    .waitFor();
  assert.equal(await main(page).getByRole("tablist").getByRole("button").count(), 0);
  if (shots) await page.screenshot({ path: path.join(shots, "task-page-running.png") });

  await chip(page).filter({ hasText: "Done" }).waitFor();
  const output = runPanel(page).locator("[data-run]").getByText("The sales are", { exact: false });
  await output.waitFor();
  assert.equal(await runPanel(page).locator("[data-run] strong").textContent(), "up");
  assert.equal(await runPanel(page).locator("[data-run] details").count(), 0);
  assert.match(await runPanel(page).locator("[data-run]").textContent(), new RegExp(`Started .* · \\d+s · ${model.split(":")[1]}`));
  await runStart(page).filter({ hasText: "Start" }).waitFor();

  // A second run puts both in "Earlier runs"; choosing the first shows it again.
  await runStart(page).click();
  await chip(page).filter({ hasText: "Running" }).waitFor();
  await chip(page).filter({ hasText: "Done" }).waitFor();
  const pick = runPanel(page).getByRole("combobox", { name: "Earlier runs" });
  // The newest entry takes the run's end from its detail.
  await page.waitForFunction(() =>
    [...document.querySelectorAll("#task-run-pick option")].every((o) => o.textContent.includes(" · Done · ")),
  );
  const options = await pick.locator("option").allTextContents();
  assert.equal(options.length, 2);
  for (const option of options) assert.match(option, / · Done · \d+s$/);
  const { rows } = await api("GET", `/api/v1/tasks/${id}/runs`);
  await pick.selectOption(rows[1].id);
  await runPanel(page).locator(`[data-run="${rows[1].id}"]`).waitFor();
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "task-page-done.png") });
});

test("Stop ends a running run as stopped, started at the backend's UTC time shown in the browser's zone", async (t) => {
  const model = await firstModel();
  const id = await seedTask("Long sales", { prompt: "Please take your time over the sales.", chat_model: model });
  const page = await newPage(t, { timezoneId: "Asia/Tokyo", locale: "en-US" });
  await page.goto(`${suite.server.base}/#/tasks/${id}`);

  // Started from the tab row, the run tab follows the new run.
  await quickStart(page).click();
  const stop = runPanel(page).getByRole("button", { name: "Stop" });
  await stop.click();
  await chip(page).filter({ hasText: "Stopped" }).waitFor();
  await runStart(page).filter({ hasText: "Start" }).waitFor();
  const { rows } = await api("GET", `/api/v1/tasks/${id}/runs`);
  assert.equal(rows[0].status, "stopped");
  // The backend gives its UTC times without a zone.
  assert.match(rows[0].started_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$/);
  // Shown in Tokyo's time, as the page writes a moment in its language.
  const at = new Date(`${rows[0].started_at}Z`);
  const inTokyo = (options) => new Intl.DateTimeFormat("en-US", { ...options, timeZone: "Asia/Tokyo" }).format(at).replace(/\s/g, " ");
  const tokyo = `${inTokyo({ weekday: "short", month: "short", day: "numeric" })} ${inTokyo({ hour: "numeric", minute: "2-digit" })}`;
  const line = (await runPanel(page).locator("[data-run]").textContent()).replace(/\s/g, " ");
  assert.ok(line.includes(`Started ${tokyo} · `), line);
  if (shots) {
    await page.screenshot({ path: path.join(shots, "task-page-stopped-dark.png") });
    await api("PUT", "/api/v1/config/appearance", { theme: "light" });
    await page.reload();
    await chip(page).filter({ hasText: "Stopped" }).waitFor();
    await page.screenshot({ path: path.join(shots, "task-page-stopped-light.png") });
    await api("PUT", "/api/v1/config/appearance", { theme: "dark" });
  }
});

test("a reader sees the runs but no start button in the tab row and cannot start", async (t) => {
  const model = await firstModel();
  const id = await seedTask("Read only", { prompt: "Sum up.", chat_model: model });
  const page = await newPage(t);
  // The backend always answers an administrator: the role is played here.
  await page.route("**/api/v1/config/users/me", async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), user_role: "AGENT_READER" } });
  });
  await page.goto(`${suite.server.base}/#/tasks/${id}`);
  await runPanel(page).getByText("Not run yet. Press Start to run it now.").waitFor();
  assert.equal(await quickStart(page).count(), 0);
  assert.equal(await runStart(page).isDisabled(), true);
  assert.equal(await runPanel(page).locator("#task-model").isDisabled(), true);
  assert.equal(await runPanel(page).getByRole("button", { name: "Change" }).count(), 0);
});

test("the General tab holds only the task's own settings, and a browser chosen there is saved and kept", async (t) => {
  const id = await seedTask("Web check");
  // Chrome on this computer, paired already: choosing it picks its machine with no set-up.
  const { machine } = await api("POST", "/api/v1/config/browser-probe/install", { browser: "chrome" });
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/tasks/${id}/property`);
  const general = main(page).getByRole("tabpanel", { name: "General" });
  await general.getByRole("heading", { name: "Capabilities" }).waitFor();
  for (const gone of ["Avatar", "Home", "Model"]) assert.equal(await general.getByText(gone, { exact: true }).count(), 0, gone);
  await general.getByText("task_name", { exact: true }).waitFor();
  await general.getByRole("button", { name: "Delete task" }).waitFor();

  const access = general.getByRole("checkbox", { name: "Browser access" });
  const devtools = general.getByRole("checkbox", { name: "Web development tools" });
  const chooser = general.getByRole("combobox", { name: "Browser" });
  assert.equal(await access.isChecked(), true);
  assert.equal(await devtools.isChecked(), false);
  await chooser.selectOption({ label: "Chrome on this computer…" });
  await chooser.locator(`option[value="m:${machine}"]`).waitFor({ state: "attached" });
  assert.equal(await chooser.inputValue(), `m:${machine}`);
  await devtools.check();
  await page.getByText("Unsaved changes").waitFor();
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "task-page-general-dark.png") });
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Unsaved changes").waitFor({ state: "hidden" });
  const stored = await api("GET", `/api/v1/tasks/${id}`);
  assert.deepEqual([stored.browser_access, stored.browser, stored.browser_devtools], [true, machine, true]);

  await page.reload();
  await chooser.locator(`option[value="m:${machine}"]`).waitFor({ state: "attached" });
  assert.equal(await chooser.inputValue(), `m:${machine}`);
  assert.equal(await access.isChecked(), true);
  assert.equal(await devtools.isChecked(), true);
  assert.equal(await page.getByText("Unsaved changes").count(), 0);
  if (shots) {
    await api("PUT", "/api/v1/config/appearance", { theme: "light" });
    await page.reload();
    await general.getByRole("heading", { name: "Capabilities" }).waitFor();
    await page.screenshot({ path: path.join(shots, "task-page-general-light.png") });
    await api("PUT", "/api/v1/config/appearance", { theme: "dark" });
  }
});
