// The AI Providers tab along its main road in the window's engine: a key saved through its card.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By, Key, until } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

test("a provider key is saved through its card in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  await wd.get(`${base}/#/settings/ai-providers`);
  const card = await wd.wait(located(By.css('section[aria-label="DeepSeek"]')), 120000);
  const field = await card.findElement(By.css('input[aria-label="DeepSeek API key"]'));
  await field.sendKeys("sk-deep-1", Key.ENTER);
  await wd.wait(until.elementTextContains(card, "Saved and encrypted."), 120000);
  assert.match(await card.getText(), /Key saved/);
  const rows = (await callRoute(base, "GET", "/api/v1/config/ai-providers")).rows;
  assert.equal(rows.find((r) => r.provider === "deepseek").configured, true);
});
