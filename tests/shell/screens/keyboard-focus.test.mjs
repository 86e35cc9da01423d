// A focus that the page moves by script in answer to a key shows a ring in the window's engine. That engine
// marks a focus given by script as :focus-visible only when the focus it follows was, so a popup opened with
// the pointer and then walked with the keys would show nothing: the reaction picker's emojis, the reaction
// button after Escape, a library menu's agents.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

// The focused element's name and whether a ring or an outline is drawn around it.
const focusMark = () => {
  const element = document.activeElement;
  const style = getComputedStyle(element);
  const outlined = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
  return { name: element.getAttribute("aria-label") ?? element.textContent.trim(), ring: outlined || style.boxShadow !== "none" };
};

test("focus moved in answer to a key shows a ring in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  const at = (n) => new Date(Date.now() - (10 - n) * 60000).toISOString();
  const messages = [
    { role: "user", content: "@quorvia question", id: "u1", ts: at(1) },
    { role: "assistant", content: "The answer.", agent: "quorvia", id: "a1", ts: at(2) },
  ];
  await callRoute(base, "PUT", "/api/v1/conversations/chat", { messages });
  await wd.get(`${base}/#/home`);
  const answer = await wd.wait(located(By.xpath('//*[normalize-space()="The answer."]')), 120000);
  const keys = (...k) => wd.actions().sendKeys(...k).perform();
  const mark = () => wd.executeScript(focusMark);
  const picker = '[role="dialog"][aria-label="Choose a reaction"]';
  const pickerGone = () => wd.wait(async () => (await wd.findElements(By.css(picker))).length === 0, 120000);

  // Opened with the pointer: no ring on the emoji it focuses; then the arrows and Escape, each with a ring.
  await wd.actions().move({ origin: answer }).perform();
  const toggle = await wd.wait(located(By.css('button[aria-label="Add a reaction"]')), 120000);
  await wd.actions().move({ origin: toggle }).click().perform();
  await wd.wait(located(By.css(picker)), 120000);
  const seen = [await mark()];
  await keys(Key.ARROW_RIGHT);
  seen.push(await mark());
  await keys(Key.ESCAPE);
  await pickerGone();
  seen.push(await mark());
  // Opened with Enter: the first emoji has the ring at once.
  await keys(Key.ENTER);
  await wd.wait(located(By.css(picker)), 120000);
  seen.push(await mark());
  await keys(Key.ESCAPE);
  await pickerGone();
  assert.deepEqual(seen, [
    { name: "👍", ring: false },
    { name: "❤️", ring: true },
    { name: "Add a reaction", ring: true },
    { name: "👍", ring: true },
  ]);

  // The Tools library's add menu, opened with the pointer, then walked with the arrows.
  await wd.executeScript(() => (location.hash = "/tools"));
  const add = await wd.wait(located(By.css('button[aria-label="Add Local Folder to an agent"]')), 120000);
  await wd.actions().move({ origin: add }).click().perform();
  await wd.wait(located(By.css('[role="menu"] [role="menuitem"]')), 120000);
  const menu = [await mark()];
  await keys(Key.ARROW_DOWN);
  menu.push(await mark());
  assert.deepEqual(menu, [
    { name: "quorvia", ring: false },
    { name: "quorvia", ring: true },
  ]);
});
