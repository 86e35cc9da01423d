// The Connections tab in the window's engine: the person's desktops as the fake cloud lists them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By, until } from "selenium-webdriver";
import { pageInWebKit } from "../support.mjs";

test("the devices list shows this desktop and reads the cloud's times in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t, ["--desktops"]);
  await wd.get(`${base}/#/settings/connections`);
  // The lines' texts once the cloud's list is in (the list itself is drawn before it).
  const read = () =>
    wd.executeScript(() => [...document.querySelectorAll('ul[aria-label="Your devices"] > li')].map((li) => li.innerText));
  const texts = await wd.wait(async () => {
    const now = await read();
    return now.some((text) => text.includes("Old laptop")) && now;
  }, 120000);
  assert.equal(texts.length, 4, texts.join("\n"));
  assert.match(texts[0], /Quorvia Cloud[\s\S]*Connected/);
  const own = texts.filter((text) => text.includes("This computer"));
  assert.equal(own.length, 1, texts.join("\n"));
  assert.match(own[0], /Running/);
  assert.doesNotMatch(own[0], /Forget/);
  assert.match(texts[3], /Closed 2 hours ago[\s\S]*Forget/);
});
