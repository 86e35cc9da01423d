// The agent settings panel in Chromium against page_server: opening, saving, the edit rights, deleting,
// keyboard use and the names of its controls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { answerQuestion, callRoute, checkAxe, newPage as openPage, shots, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, []);

const newPage = (t) => openPage(suite.browser, t);

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);

// A made agent with this configuration on top of what the route gives a new one.
async function seedAgent(name, config = {}) {
  const made = await api("POST", "/agent/agents", { name, label: config.label ?? name });
  return api("PUT", `/agent/agents/${name}`, { config: { ...made.config, ...config } });
}

const panel = (page) => page.getByRole("dialog", { name: /settings$/ });
const saveBar = (page) => page.getByText("Unsaved changes");
const isPut = (name) => (r) => r.url().endsWith(`/agent/agents/${name}`) && r.request().method() === "PUT";

async function open(page, agent, tab = "property") {
  await page.goto(`${suite.server.base}/#/home?settings=${tab}${agent ? `&agent=${agent}` : ""}`);
  await panel(page).getByRole("tabpanel").first().waitFor();
}

test("a model change saves only the model, keeps unknown keys and drops retired ones", async (t) => {
  const here = await api("GET", "/api/v1/desktops/this");
  await seedAgent("ann-b", { label: "Ann", home: here.install_id, workspace: "/old", local_folders: ["/y"] });
  const page = await newPage(t);
  await open(page, "ann-b");
  const dialog = panel(page);
  assert.equal(await dialog.getAttribute("aria-label"), "Ann's settings");
  await dialog.getByRole("textbox", { name: "Label" }).fill("Ann Two");
  await saveBar(page).waitFor();

  const put = page.waitForResponse(isPut("ann-b"));
  await dialog.getByRole("combobox", { name: "Model" }).selectOption("anthropic:claude-opus-5");
  const sent = (await put).request().postDataJSON().config;
  assert.equal(sent.chat_model, "anthropic:claude-opus-5");
  assert.equal(sent.label, "Ann");
  assert.equal(sent.home, here.install_id);
  assert.equal("workspace" in sent, false);
  assert.equal("local_folders" in sent, false);
  await saveBar(page).waitFor();

  // The save bar's save writes the label with the model already saved.
  const saved = page.waitForResponse(isPut("ann-b"));
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const all = (await saved).request().postDataJSON().config;
  assert.deepEqual([all.label, all.chat_model, all.home], ["Ann Two", "anthropic:claude-opus-5", here.install_id]);
  await saveBar(page).waitFor({ state: "hidden" });
  if (shots) await page.screenshot({ path: path.join(shots, "panel-general.png") });
});

test("the avatar and the home save at once, leaving other edits unsaved", async (t) => {
  await seedAgent("homed", { label: "Homed" });
  const page = await newPage(t);
  await open(page, "homed");
  const dialog = panel(page);
  await dialog.getByRole("textbox", { name: "Label" }).fill("Homed Two");

  // Escape in the avatar picker closes only the picker.
  await dialog.getByRole("button", { name: "Change avatar" }).click();
  const picker = page.getByRole("dialog", { name: "Agent avatar" });
  await picker.waitFor();
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });
  assert.equal(await dialog.count(), 1);

  await dialog.getByRole("button", { name: "Change avatar" }).click();
  const avatarPut = page.waitForResponse(isPut("homed"));
  await picker.getByRole("button", { name: "Use 🐝" }).click();
  const withAvatar = (await avatarPut).request().postDataJSON().config;
  assert.deepEqual([withAvatar.avatar, withAvatar.label], ["🐝", "Homed"]);
  await picker.waitFor({ state: "detached" });

  const models = page.waitForRequest((r) => r.url().endsWith("/api/v1/chat/models?home=cloud"));
  const homePut = page.waitForResponse(isPut("homed"));
  await dialog.getByRole("combobox", { name: "Home" }).selectOption("cloud");
  const withHome = (await homePut).request().postDataJSON().config;
  assert.deepEqual([withHome.home, withHome.home_name, withHome.avatar, withHome.label], ["cloud", "Quorvia Cloud", "🐝", "Homed"]);
  await models;
  await dialog.getByText(/^In Quorvia Cloud it answers even when none of your computers is on/).waitFor();
  await saveBar(page).waitFor();
});

test("an unauthorised desktop list asks to sign in", async (t) => {
  const page = await newPage(t);
  await page.route("**/api/v1/desktops", (route) => route.fulfill({ status: 401, json: { detail: "Unauthorized" } }));
  await open(page);
  await panel(page).getByText("Sign in to choose its home.").waitFor();
});

test("a model no longer offered shows as unavailable and stays chosen", async (t) => {
  await seedAgent("old-model", { chat_model: "openai:gpt-5.5" });
  const page = await newPage(t);
  await open(page, "old-model");
  const model = panel(page).getByRole("combobox", { name: "Model" });
  await model.locator("option", { hasText: "openai:gpt-5.5 (unavailable)" }).waitFor({ state: "attached" });
  assert.equal(await model.inputValue(), "openai:gpt-5.5");
});

test("closing with unsaved changes asks first; declining keeps the panel", async (t) => {
  const page = await newPage(t);
  await open(page, undefined, "instructions");
  await panel(page).getByRole("textbox", { name: "Instructions" }).fill("Be brief.");
  const asked = [];
  await panel(page).getByRole("button", { name: "Close" }).click();
  asked.push(await answerQuestion(page, false));
  assert.deepEqual(asked, ["Close without saving your changes?"]);
  assert.equal(await panel(page).count(), 1);
  // Declined, the focus is back on the control that asked.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close");

  await page.mouse.click(5, 400); // outside the box
  asked.push(await answerQuestion(page, true));
  await panel(page).waitFor({ state: "detached" });
  assert.equal(asked.length, 2);
  assert.equal(new URL(page.url()).hash, "#/home");
});

test("the instructions' counter, and over the limit Ctrl+S sends nothing", async (t) => {
  const page = await newPage(t);
  await open(page, undefined, "instructions");
  const dialog = panel(page);
  const box = dialog.getByRole("textbox", { name: "Instructions" });
  await box.fill("🐙");
  await dialog.getByText("1 character", { exact: true }).waitFor();
  await box.fill("a".repeat(50001));
  await dialog.getByText("Too long: instructions can be at most 50,000 characters.").waitFor();
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && puts.push(r.url()));
  await box.press("Control+s");
  await box.fill("a".repeat(50000));
  await dialog.getByText("50,000 characters", { exact: true }).waitFor();
  assert.deepEqual(puts, []);
});

test("the built-in agent has no identity rows, label or delete", async (t) => {
  const page = await newPage(t);
  await open(page);
  const dialog = panel(page);
  assert.equal(await dialog.getAttribute("aria-label"), "Quorvia's settings");
  await dialog.getByText("Its avatar, home, tools, skills, instructions and Connect AI app").waitFor();
  await dialog.getByRole("combobox", { name: "Home" }).waitFor();
  for (const gone of ["agent_name", "Label", "Delete agent"]) assert.equal(await dialog.getByText(gone, { exact: true }).count(), 0, gone);
});

test("an editor sees another's agent read-only, with no save bar", async (t) => {
  await seedAgent("theirs", { instructions: "Theirs." });
  const page = await newPage(t);
  await page.route("**/api/v1/config/users/me", (route) =>
    route.fulfill({ json: { user_role: "AGENT_EDITOR", email: "someone@else.example" } }),
  );
  await open(page, "theirs");
  const dialog = panel(page);
  await dialog.getByText("Read-only — you can only edit agents you created.").waitFor();
  await dialog.getByRole("combobox", { name: "Home" }).waitFor();
  for (const control of await dialog.locator("input, select, textarea").all()) assert.equal(await control.isDisabled(), true);
  for (const gone of ["Change avatar", "Delete agent"]) assert.equal(await dialog.getByRole("button", { name: gone }).count(), 0);
  await dialog.getByRole("tab", { name: "Instruction" }).click();
  assert.equal(await dialog.getByRole("textbox", { name: "Instructions" }).isDisabled(), true);
  assert.equal(await saveBar(page).count(), 0);
  if (shots) await page.screenshot({ path: path.join(shots, "panel-read-only.png") });
});

test("deleting a made agent closes the panel and leaves its direct messages for the Hub", async (t) => {
  await seedAgent("gone-soon");
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/home/dm/gone-soon?settings=property&agent=gone-soon`);
  const dialog = panel(page);
  const asked = [];
  const deleted = page.waitForResponse((r) => r.url().endsWith("/agent/agents/gone-soon") && r.request().method() === "DELETE");
  await dialog.getByRole("button", { name: "Delete agent" }).click();
  asked.push(await answerQuestion(page, true));
  assert.equal((await deleted).status(), 204);
  assert.deepEqual(asked, ["Delete agent 'gone-soon'? This removes its config and cannot be undone."]);
  await dialog.waitFor({ state: "detached" });
  assert.equal(new URL(page.url()).hash, "#/home");
  await page.getByRole("heading", { name: "Hub" }).waitFor();
});

test("the panel works by keyboard alone", async (t) => {
  await seedAgent("keys", { label: "Keys" });
  const page = await newPage(t);
  await open(page, "keys");
  const dialog = panel(page);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent);

  // From the panel: the close button, the chosen tab (the others are reached by the arrow keys), then the
  // General tab's fields.
  const name = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (el?.getAttribute("role") === "tab") return el.textContent;
      return el?.closest("label")?.querySelector("span")?.textContent || el?.getAttribute("aria-label") || el?.id || el?.textContent;
    });
  const reached = [];
  for (let i = 0; i < 12 && !reached.includes("Label"); i += 1) {
    await page.keyboard.press("Tab");
    reached.push(await name());
  }
  for (const want of ["Close", "General", "Change avatar", "agent-model", "agent-home", "Label"]) {
    assert.ok(reached.includes(want), `${want} not in ${reached.join(", ")}`);
  }
  for (const other of ["Tools", "Skills", "Instruction", "Connect AI app"]) assert.ok(!reached.includes(other), reached.join(", "));

  // The arrow keys, Home and End move along the tabs and open each; the row wraps round.
  await dialog.getByRole("tab", { name: "General" }).focus();
  for (const [key, want] of [
    ["ArrowRight", "Tools"],
    ["End", "Connect AI app"],
    ["ArrowRight", "General"],
    ["ArrowLeft", "Connect AI app"],
    ["Home", "General"],
  ]) {
    await page.keyboard.press(key);
    assert.equal(await name(), want, key);
    await dialog.getByRole("tab", { name: want, exact: true, selected: true }).waitFor();
  }
  await dialog.getByRole("textbox", { name: "Label" }).focus();

  // Enter in the label saves the form.
  await page.keyboard.press("End");
  await page.keyboard.type(" Two");
  await saveBar(page).waitFor();
  const saved = page.waitForResponse(isPut("keys"));
  await page.keyboard.press("Enter");
  assert.equal((await saved).request().postDataJSON().config.label, "Keys Two");
  await saveBar(page).waitFor({ state: "hidden" });

  // The save bar's Save by keyboard; Ctrl+S in the instructions; Escape puts them back, then closes.
  await dialog.getByRole("tab", { name: "Instruction" }).press("Enter");
  const box = dialog.getByRole("textbox", { name: "Instructions" });
  await box.focus();
  await page.keyboard.type("Plan trips.");
  const byCtrlS = page.waitForResponse(isPut("keys"));
  await page.keyboard.press("Control+s");
  assert.equal((await byCtrlS).request().postDataJSON().config.instructions, "Plan trips.");
  await saveBar(page).waitFor({ state: "hidden" });

  await page.keyboard.type(" Always.");
  await page.getByRole("button", { name: "Save", exact: true }).focus();
  const byBar = page.waitForResponse(isPut("keys"));
  await page.keyboard.press("Enter");
  assert.equal((await byBar).request().postDataJSON().config.instructions, "Plan trips. Always.");
  await saveBar(page).waitFor({ state: "hidden" });

  await box.focus();
  await page.keyboard.type(" Never.");
  await page.keyboard.press("Escape");
  assert.equal(await box.inputValue(), "Plan trips. Always.");
  assert.equal(await dialog.count(), 1);
  assert.ok((await focused()) !== undefined);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("every control of each tab has an accessible name", async (t) => {
  await seedAgent("named", { instructions: "# Rules\n- Be kind.\n\n| a | b |\n|---|---|\n| 1 | 2 |" });
  const page = await newPage(t);
  await open(page, "named");
  const dialog = panel(page);
  for (const tab of ["General", "Tools", "Skills", "Instruction", "Connect AI app"]) {
    await dialog.getByRole("tab", { name: tab, exact: true }).click();
    await dialog.getByRole("tab", { name: tab, exact: true, selected: true }).waitFor();
    if (tab === "General") await dialog.getByRole("combobox", { name: "Home" }).waitFor();
    await checkAxe(page, { include: "[role=dialog]" });
  }
  await dialog.getByRole("tab", { name: "Instruction" }).click();
  await dialog.getByRole("button", { name: "Preview" }).click();
  await dialog.getByRole("heading", { name: "Rules" }).waitFor();
  await dialog.getByRole("listitem").filter({ hasText: "Be kind." }).waitFor();
  assert.equal(await dialog.locator("table").count(), 0); // plain Markdown: no GitHub tables
  if (shots) await page.screenshot({ path: path.join(shots, "panel-preview.png") });
});

test("the panel keeps one height, so its tab row stays under the pointer from tab to tab", async (t) => {
  await seedAgent("steady", { label: "Steady" });
  for (const viewport of [
    { width: 1280, height: 800 },
    { width: 1280, height: 1100 },
  ]) {
    const page = await openPage(suite.browser, t, { viewport });
    await open(page, "steady");
    const dialog = panel(page);
    const tabs = dialog.getByRole("tablist").first();
    const where = async () => {
      const [box, row] = await Promise.all([dialog.boundingBox(), tabs.boundingBox()]);
      return { top: box.y, height: Math.round(box.height), row: row.y };
    };
    const first = await where();
    // As high as 88% of the window, or 860 pixels in a taller one, whatever the tab holds.
    assert.equal(first.height, Math.round(Math.min(viewport.height * 0.88, 860)), JSON.stringify(viewport));
    for (const tab of ["Tools", "Skills", "Instruction", "Connect AI app", "General"]) {
      await dialog.getByRole("tab", { name: tab, exact: true }).click();
      await dialog.getByRole("tab", { name: tab, exact: true, selected: true }).waitFor();
      assert.deepEqual(await where(), first, `${tab} at ${JSON.stringify(viewport)}`);
    }
    if (shots) await page.screenshot({ path: path.join(shots, `panel-steady-${viewport.height}.png`) });
    await page.context().close();
  }
});
