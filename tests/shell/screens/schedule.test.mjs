// A task's schedule set through the run tab in the window's engine: the daily trigger reaches the backend
// and the run tab reads it back as one line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

test("a daily schedule is saved and summarised in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  const api = (method, route, body) => callRoute(base, method, route, body);
  const task = await api("POST", "/api/v1/tasks", { name: "Daily sales" });
  await wd.get(`${base}/#/tasks/${encodeURIComponent(task.id)}/run`);
  const find = (xpath, ms = 120000) => wd.wait(located(By.xpath(xpath)), ms);

  await (await find('//button[normalize-space()="Change"]', 120000)).click();
  await (await find('//*[@role="radiogroup"][@aria-label="When to run"]//button[normalize-space()="Recurring"]')).click();
  const time = await find('//input[@aria-label="Time of day"]');
  // Typed digit by digit over the field's text, as a person types them: the hours go on to the minutes
  // without a colon.
  await wd.executeScript((el) => el.select(), time);
  await time.sendKeys("1517");
  await (await find('//button[normalize-space()="Save"]')).click();

  await find('//*[normalize-space()="Every day at 3:17 PM"]');
  const stored = await api("GET", `/api/v1/tasks/${task.id}`);
  assert.deepEqual(stored.trigger, { type: "recurring", repeat: "daily", time: "15:17" });
});
