// The page's screens along their main roads in the window's engine: WebKitGTK's MiniBrowser under
// WebKitWebDriver, against page_server; what a screen saves is read back from the backend.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By, Key, until } from "selenium-webdriver";
import { freePort } from "../../support/ports.mjs";
import { callRoute, located, pageInWebKit } from "../support.mjs";

// The approval dialog, on a page with two tool calls waiting for a decision.
test("the approval dialog says its sentence once and keeps Tab inside in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t, ["--approval", "local:run_program", "--approval", "folder:read_file"]);
  await wd.get(`${base}/#/home`);
  const dialog = await wd.wait(located(By.css('[role="alertdialog"]')), 120000);
  await wd.wait(until.elementTextContains(dialog, "1 more is waiting."), 120000);
  assert.match(await dialog.getText(), /wants Quorvia to use a program \(Run local program\) on this computer\./);
  const focused = () => wd.executeScript(() => document.activeElement?.textContent);
  await wd.wait(async () => (await focused()) === "Deny", 120000);
  const round = [];
  for (let i = 0; i < 3; i += 1) {
    await wd.actions().sendKeys(Key.TAB).perform();
    round.push(await focused());
  }
  assert.deepEqual(round, ["Allow for 10 minutes", "Allow once", "Deny"]);
  await wd.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
  assert.equal(await focused(), "Allow once");
  await wd.actions().sendKeys(Key.ENTER).perform();
  await wd.wait(until.elementTextContains(dialog, "a folder (Local Folder) on this computer."), 120000);
});

// The agent settings panel's tabs, then the two libraries.
test("an agent is set up through its panel and shows in the libraries in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  const api = (method, route, body) => callRoute(base, method, route, body);
  await api("POST", "/agent/agents", { name: "ann-b", label: "Ann B" });
  const mcpPort = await freePort();
  await api("PUT", "/api/v1/config/system-settings", { mcp_local_port: mcpPort });
  const config = async () => (await api("GET", "/agent/agents/ann-b")).config;

  await wd.get(`${base}/#/home?settings=property&agent=ann-b`);
  const panel = await wd.wait(located(By.css(`[role="dialog"][aria-label="Ann B's settings"]`)), 20000, "the panel");
  const inPanel = async (xpath) => wd.wait(async () => (await panel.findElements(By.xpath(xpath)))[0], 20000, `in the panel: ${xpath}`);
  const tab = async (name) => (await inPanel(`.//*[@role="tab"][normalize-space()="${name}"]`)).click();
  const stored = (check) => wd.wait(async () => check(await config()), 20000, `stored: ${check}`);
  const save = async () => (await wd.wait(located(By.xpath('//button[normalize-space()="Save"]')), 20000, "Save")).click();

  // General: the label, through the save bar.
  const label = await inPanel('.//input[@placeholder="A short display label for this agent"]');
  // Typed over, as a person would: WebDriver's clear empties the field without an event the page hears, so a
  // render before the typing put the old label back in front of it.
  await label.sendKeys(Key.chord(Key.CONTROL, "a"));
  await label.sendKeys("Ann Bee");
  await save();
  await stored((c) => c.label === "Ann Bee");

  // Tools: the local database from the library, named, then saved.
  await tab("Tools");
  await (await inPanel('.//*[@role="tab"][normalize-space()="Tool library"]')).click();
  await (await inPanel('.//*[@role="tab"][normalize-space()="Database"]')).click();
  await (await inPanel('.//button[@aria-label="Add Local database"]')).click();
  await (await inPanel('.//*[@role="tab"][starts-with(normalize-space(), "Installed tools")]')).click();
  await (await inPanel('.//input[@placeholder="e.g. my-notes"]')).sendKeys("notes");
  await save();
  await stored((c) => c.sqlite_database === "notes");

  // Skills: one made here is ticked for the agent and saved with it.
  await tab("Skills");
  // The library loads and syncs as the tab shows, and the row under the button can still move: the button is
  // pressed again until its dialog shows.
  const newSkill = await inPanel('.//button[normalize-space()="New skill"]');
  const dialog = await wd.wait(async () => {
    const shown = await wd.findElements(By.xpath('//*[@role="dialog"][.//h2[normalize-space()="New skill"]]'));
    if (shown.length) return shown[0];
    await wd.executeScript((button) => button.click(), newSkill);
    return false;
  }, 20000, "the New skill dialog");
  await dialog.findElement(By.css('input[placeholder="weather"]')).sendKeys("weather");
  await dialog.findElement(By.css('[placeholder="Forecasts for a city; use for weather questions."]')).sendKeys("Forecasts.");
  await dialog.findElement(By.xpath('.//button[normalize-space()="Make the skill"]')).click();
  const box = await inPanel('.//input[@aria-label="Give this agent weather"]');
  await wd.wait(async () => box.isSelected(), 20000, "weather ticked for the agent");
  await save();
  await stored((c) => JSON.stringify(c.skills) === '["weather"]');

  // Instructions: Ctrl+S saves the text.
  await tab("Instruction");
  const text = await inPanel(".//textarea");
  await text.sendKeys("Answer briefly.");
  await text.sendKeys(Key.chord(Key.CONTROL, "s"));
  await stored((c) => c.instructions === "Answer briefly.");

  // Connect AI app: the local server's address for this agent.
  await tab("Connect AI app");
  // The switch takes a press once the settings it shows have loaded.
  const onHere = await inPanel('.//button[@role="switch"][@aria-label="On this computer"]');
  await wd.wait(async () => onHere.isEnabled(), 20000, "the switch ready");
  await onHere.click();
  await inPanel(`.//*[contains(normalize-space(), "http://127.0.0.1:${mcpPort}/mcp/ann-b")]`);

  await wd.actions().sendKeys(Key.ESCAPE).perform();
  await wd.wait(until.stalenessOf(panel), 120000);

  // The libraries count the agent's database and skill.
  await wd.get(`${base}/#/tools`);
  await (await wd.wait(located(By.xpath('//*[@role="tab"][normalize-space()="Database"]')), 120000)).click();
  await wd.wait(located(By.css('[aria-label="Used by 1 agent"]')), 120000);
  await wd.get(`${base}/#/skills`);
  await wd.wait(located(By.xpath('//*[normalize-space()="Used by"]/following::*[contains(., "Ann Bee")]')), 120000);
});
