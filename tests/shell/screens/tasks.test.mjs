// The Tasks section's main road in the window's engine: a task made from the list opens on its plan and
// is listed afterwards; the backend holds it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

test("a task is created from the list and listed in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  await wd.get(`${base}/#/tasks`);
  const button = (name) => wd.wait(located(By.xpath(`//button[normalize-space()="${name}"]`)), 120000);
  await wd.wait(located(By.xpath('//*[normalize-space()="No tasks yet."]')), 120000);
  await (await button("Add Task")).click();
  const name = await wd.wait(located(By.css('input[placeholder="e.g. Daily sales summary"]')), 120000);
  await name.sendKeys("Daily sales");
  await (await button("Create task")).click();
  await wd.wait(async () => /^#\/tasks\/[^/]+\/plan$/.test(await wd.executeScript(() => window.location.hash)), 120000);

  const { rows } = await callRoute(base, "GET", "/api/v1/tasks");
  assert.deepEqual(rows.map((r) => r.name), ["Daily sales"]);
  await wd.get(`${base}/#/tasks`);
  // The line's text is read from the document: WebDriver's visible text leaves out what ellipsis cuts may hide.
  const line = () => wd.executeScript(() => document.querySelector('ul[aria-label="Tasks"] li')?.textContent ?? "");
  await wd.wait(async () => (await line()).includes("Daily sales"), 120000);
  assert.match(await line(), /No plan yet/);
});
