// A task's page in the window's engine: its plan written and saved, the model taken by itself, a run
// started and seen to its end.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By, until } from "selenium-webdriver";
import { callRoute, pageInWebKit } from "../support.mjs";

test("a task's plan is written, it is started and its run is done in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  const api = (method, route, body) => callRoute(base, method, route, body);
  const { id } = await api("POST", "/api/v1/tasks", { name: "Daily sales" });

  await wd.get(`${base}/#/tasks/${id}/plan`);
  const find = (xpath, ms = 20000) => wd.wait(until.elementLocated(By.xpath(xpath)), ms);
  const plan = await find("//main//textarea", 20000);
  await plan.sendKeys("Summarise yesterday's sales.");
  await (await find('//button[normalize-space()="Save"]')).click();
  await wd.wait(async () => (await api("GET", `/api/v1/tasks/${id}`)).prompt === "Summarise yesterday's sales.", 20000);

  await (await find('//main//*[@role="tab"][normalize-space()="Run"]')).click();
  await wd.wait(async () => Boolean((await api("GET", `/api/v1/tasks/${id}`)).chat_model), 20000);
  const start = await find('//main//*[@role="tabpanel"]//button[normalize-space()="Start"]');
  await wd.wait(until.elementIsEnabled(start), 20000);
  await start.click();
  const done = await find('//main//*[@data-run]//*[@data-status="succeeded"]', 20000);
  assert.equal(await done.getText(), "Done");
  await find('//main//*[@data-run]//strong[normalize-space()="Hello!"]');
});
