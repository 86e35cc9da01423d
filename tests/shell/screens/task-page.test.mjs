// A task's page in the window's engine, the whole road: a browser chosen on General, the plan written, the
// model taken by itself, a schedule set, a run started and seen to its end, and all of it still there after a
// reload.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By, until } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

test("a task is set up, run and kept across a reload in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  const api = (method, route, body) => callRoute(base, method, route, body);
  const { id } = await api("POST", "/api/v1/tasks", { name: "Daily sales" });
  // Chrome on this computer, paired already: choosing it picks its machine with no set-up.
  const { machine } = await api(
    "POST",
    "/api/v1/config/browser-probe/install",
    { browser: "chrome" },
  );
  const find = (xpath, ms = 120000) =>
    wd.wait(located(By.xpath(xpath)), ms);
  const tab = async (name) =>
    (await find(`//main//*[@role="tab"][normalize-space()="${name}"]`)).click();
  const saveBar = async () =>
    (await find('//button[normalize-space()="Save"]')).click();
  const chooser = '//main//*[@role="tabpanel"]//select[@aria-label="Browser"]';

  // The browser, on General.
  await wd.get(`${base}/#/tasks/${id}/property`);
  await (
    await find(
      `${chooser}/option[normalize-space()="Chrome on this computer…"]`,
    )
  ).click();
  await find(`${chooser}/option[@value="m:${machine}"]`);
  await saveBar();
  await wd.wait(
    async () => (await api("GET", `/api/v1/tasks/${id}`)).browser === machine,
    20000,
  );

  // The plan.
  await tab("Plan");
  const plan = await find("//main//textarea");
  await plan.sendKeys("Summarise yesterday's sales.");
  await saveBar();
  await wd.wait(
    async () =>
      (await api("GET", `/api/v1/tasks/${id}`)).prompt ===
      "Summarise yesterday's sales.",
    20000,
  );

  // The model is taken by itself; the schedule is set for half a day from now, so that it does not start a run
  // while the test runs.
  await tab("Run");
  await wd.wait(
    async () => Boolean((await api("GET", `/api/v1/tasks/${id}`)).chat_model),
    20000,
  );
  const hour = (new Date().getHours() + 12) % 24;
  const at = `${String(hour).padStart(2, "0")}:30`;
  // The schedule line writes the time as the page's English does.
  const shown = `${hour % 12 === 0 ? 12 : hour % 12}:30 ${hour < 12 ? "AM" : "PM"}`;
  await (await find('//button[normalize-space()="Change"]')).click();
  await (
    await find(
      '//*[@role="radiogroup"][@aria-label="When to run"]//button[normalize-space()="Recurring"]',
    )
  ).click();
  const time = await find('//input[@aria-label="Time of day"]');
  // Typed over the field's text, as a person types it.
  await wd.executeScript((el) => el.select(), time);
  await time.sendKeys(at);
  await (
    await find('//main//*[@role="tabpanel"]//button[normalize-space()="Save"]')
  ).click();
  await find(`//*[normalize-space()="Every day at ${shown}"]`);

  // The run.
  const start = await find(
    '//main//*[@role="tabpanel"]//button[normalize-space()="Start"]',
  );
  await wd.wait(until.elementIsEnabled(start), 120000);
  await start.click();
  const done = await find('//main//*[@data-run]//*[@data-status="succeeded"]');
  assert.equal(await done.getText(), "Done");
  await find('//main//*[@data-run]//strong[normalize-space()="Hello!"]');

  // After a reload everything is as it was left.
  await wd.navigate().refresh();
  await find('//main//*[@data-run]//*[@data-status="succeeded"]');
  await find(`//*[normalize-space()="Every day at ${shown}"]`);
  await tab("Plan");
  assert.equal(
    await (await find("//main//textarea")).getAttribute("value"),
    "Summarise yesterday's sales.",
  );
  await tab("General");
  await find(`${chooser}/option[@value="m:${machine}"]`);
  assert.equal(
    await (await find(chooser)).getAttribute("value"),
    `m:${machine}`,
  );
  const stored = await api("GET", `/api/v1/tasks/${id}`);
  assert.deepEqual(
    [stored.browser_access, stored.browser, stored.trigger],
    [true, machine, { type: "recurring", repeat: "daily", time: at }],
  );
  assert.equal(stored.last_run?.status, "succeeded");
});
