// The window's engine draws a `title` attribute as a tip of its own, which stays on screen after its element
// has gone: no screen of the page, nor the dialogs opened from it, carries one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

test("no screen leaves a title attribute for the window's engine to draw", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  await callRoute(base, "POST", "/agent/agents", { name: "ann-b", label: "Ann B" });
  const titles = () => wd.executeScript(() => [...document.querySelectorAll("[title]")].map((e) => `${e.tagName}: ${e.getAttribute("title")}`));
  const found = [];
  const screens = [
    ["/home", "//main//textarea"],
    ["/tasks", '//button[normalize-space()="Add Task"]'],
    ["/tools", '//*[@role="tabpanel"]'],
    ["/skills", "//h1"],
    ["/profile", '//*[@data-track-label="Profile picture"]'],
    ["/settings/ai-providers", '//*[@role="tabpanel"]'],
    ["/settings/system", '//*[@role="tabpanel"]'],
    ["/home?settings=property&agent=quorvia", '//*[@role="dialog"]//*[@role="tabpanel"]'],
    ["/home?settings=tools&agent=ann-b", '//*[@role="dialog"]//*[@role="tabpanel"]'],
  ];
  await wd.get(`${base}/#/home`);
  for (const [hash, ready] of screens) {
    await wd.executeScript((h) => (location.hash = h), hash);
    await wd.wait(located(By.xpath(ready)), 120000, `${hash}: ${ready}`);
    for (const title of await titles()) found.push(`${hash} · ${title}`);
  }
  // The avatar picker over the Profile screen, each emoji a button of its own.
  await wd.executeScript(() => (location.hash = "/profile"));
  await (await wd.wait(located(By.css('[data-track-label="Profile picture"]')), 120000)).click();
  await wd.wait(located(By.css('[role="dialog"] button[aria-label^="Use "]')), 120000);
  for (const title of await titles()) found.push(`avatar picker · ${title}`);
  assert.deepEqual(found, []);
});
