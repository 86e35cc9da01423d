// A task's schedule and its move to the cloud in Chromium against page_server: the triggers the editor
// sends, their summaries in the computer's zone and the page's language, and the move with its preview.
// The move dialog's own sign-in offer cannot show here (the sign-in gate hides the whole application
// while nobody is signed in); src/cloud/MoveDialog.test.tsx drives it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { callRoute, checkAxe, shots, withPageServer } from "./support.mjs";

let notMine; // a task made on the signed-out server before anybody signed in there: kept on this computer

// `server` is signed in; on `signedOut` nobody is, and the sign-in service sends the browser straight back.
const suite = withPageServer(
  { before, after },
  [],
  async () => {
    notMine = await newTask(suite.others.signedOut, "Not mine to move");
  },
  { signedOut: ["--signed-out"] },
);

// The "name=value" pairs of the line that `s` printed starting with `head`.
function printed(s, head) {
  const line = s
    .output()
    .split("\n")
    .find((l) => l.startsWith(`${head} `));
  assert.ok(line, `page_server printed no "${head}" line`);
  return Object.fromEntries(
    line
      .slice(head.length + 1)
      .split(" ")
      .map((pair) => pair.split("=")),
  );
}

const api = (s, method, route, body) => callRoute(s.base, method, route, body);

function newTask(s, name) {
  return api(s, "POST", "/api/v1/tasks", { name });
}
const isTaskPut = (id) => (r) => r.url().endsWith(`/api/v1/tasks/${id}`) && r.method() === "PUT";

// With QUORVIA_PAGE_SHOTS, the page as it is and in the other theme.
async function shoot(page, name) {
  if (!shots) return;
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  await page.evaluate(() => document.documentElement.classList.toggle("dark"));
  await page.screenshot({ path: path.join(shots, `${name}-other-theme.png`) });
  await page.evaluate(() => document.documentElement.classList.toggle("dark"));
}

// A text of the page's language tables, as the page shows it.
function text(lang, file, key) {
  const table = JSON.parse(fs.readFileSync(new URL(`../src/i18n/${lang}/${file}.json`, import.meta.url), "utf8"));
  return key.split(".").reduce((node, part) => node[part], table);
}

async function openRunTab(page, s, id, lang = "en") {
  await page.goto(`${s.base}/#/tasks/${encodeURIComponent(id)}/run`);
  await page.getByRole("button", { name: text(lang, "tasks.run", "changeSchedule"), exact: true }).click();
  return page.getByRole("radiogroup", { name: text(lang, "tasks.schedule", "title") });
}

// Saves the editor's trigger and answers the trigger the page sent.
async function save(page, id, lang = "en") {
  const put = page.waitForResponse((r) => isTaskPut(id)(r.request()));
  await page.getByRole("button", { name: text(lang, "tasks", "form.save"), exact: true }).click();
  return (await put).request().postDataJSON().trigger;
}

test("a weekly schedule sends its days in order and reads back as one line", async (t) => {
  const task = await newTask(suite.server, "Weekly sales");
  const page = await suite.newPage(t, { locale: "en-GB", timezoneId: "Europe/London" });
  const kinds = await openRunTab(page, suite.server, task.id);
  await kinds.getByRole("radio", { name: "Recurring" }).click();
  await page.getByRole("combobox", { name: "Repeat" }).selectOption("weekly");
  const days = page.getByRole("group", { name: "Days of the week" });
  for (const day of ["Mon", "Tue", "Wed", "Thu", "Fri", "Sun", "Mon"]) await days.getByRole("button", { name: day }).click();
  assert.equal(await page.getByLabel("Time of day", { exact: true }).inputValue(), "09:00");
  await checkAxe(page);
  await shoot(page, "schedule-weekly");

  assert.deepEqual(await save(page, task.id), { type: "recurring", repeat: "weekly", time: "09:00", days: [1, 7] });
  await page.getByText("Every Mon, Sun at 9:00 AM").waitFor();
  const stored = (await api(suite.server, "GET", `/api/v1/tasks/${task.id}`)).trigger;
  assert.deepEqual(stored.days, [1, 7]);

  // One hour, by keyboard alone.
  await page.getByRole("button", { name: "Change", exact: true }).click();
  await page.getByRole("combobox", { name: "Repeat" }).focus();
  await page.getByRole("combobox", { name: "Repeat" }).selectOption("hours");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("1");
  const put = page.waitForRequest(isTaskPut(task.id));
  await page.getByRole("button", { name: "Save", exact: true }).focus();
  await page.keyboard.press("Enter");
  assert.deepEqual((await put).postDataJSON().trigger, { type: "recurring", repeat: "hours", every: 1 });
  await page.getByText("Every hour", { exact: true }).waitFor();
});

test("by keyboard: the kinds are one stop whose arrows choose, and the time of day is read as typed", async (t) => {
  const task = await newTask(suite.server, "Keyboard sales");
  const page = await suite.newPage(t, { locale: "en-GB", timezoneId: "Europe/London" });
  const kinds = await openRunTab(page, suite.server, task.id);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
  assert.equal(await focused(), "Manual");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  assert.equal(await focused(), "Recurring");
  assert.equal(await kinds.getByRole("radio", { name: "Recurring" }).getAttribute("aria-checked"), "true");
  // One stop: Tab leaves the group for the fields of the kind chosen.
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Repeat");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "Recurring");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Time of day");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("1517");
  await page.keyboard.press("Tab");
  assert.equal(await page.getByLabel("Time of day", { exact: true }).inputValue(), "15:17");
  await page.getByLabel("Time of day", { exact: true }).fill("25:00");
  await page.getByLabel("Time of day", { exact: true }).blur();
  await page.getByText("Type a time of day, such as 15:17 or 3:05 pm.").waitFor();
  await checkAxe(page);
  await shoot(page, "schedule-time-error");
  await page.getByLabel("Time of day", { exact: true }).fill("3:05 pm");
  assert.deepEqual(await save(page, task.id), { type: "recurring", repeat: "daily", time: "15:05" });
});

test("a timer set in Tokyo reaches the backend as the same instant in UTC", async (t) => {
  const task = await newTask(suite.server, "Tokyo timer");
  const page = await suite.newPage(t, { locale: "en-US", timezoneId: "Asia/Tokyo" });
  const kinds = await openRunTab(page, suite.server, task.id);
  await kinds.getByRole("radio", { name: "Timer" }).click();
  await page.getByLabel("Date and time").fill("2031-03-04T09:30");
  await checkAxe(page);
  await shoot(page, "schedule-once");
  assert.deepEqual(await save(page, task.id), { type: "once", at: "2031-03-04T00:30:00.000Z" });
  const stored = await api(suite.server, "GET", `/api/v1/tasks/${task.id}`);
  assert.equal(stored.trigger.at, "2031-03-04T00:30:00+00:00");
  // Shown back in the computer's zone, as the page writes a moment in its language.
  await page.getByText("Once, at Tue, Mar 4, 2031 9:30 AM").waitFor();
});

test("in French the weekday buttons and the summary use French weekday names", async (t) => {
  // French from the browser's languages, and French chosen in the language setting over an English browser.
  const ways = [
    { locale: "fr-FR", setting: "" },
    { locale: "en-US", setting: "fr" },
  ];
  t.after(() => api(suite.server, "PUT", "/api/v1/config/system-settings", { language: "" }));
  for (const way of ways) {
    await api(suite.server, "PUT", "/api/v1/config/system-settings", { language: way.setting });
    const task = await newTask(suite.server, `Ventes ${way.locale}`);
    const page = await suite.newPage(t, { locale: way.locale, timezoneId: "Europe/Paris" });
    const kinds = await openRunTab(page, suite.server, task.id, "fr");
    await kinds.getByRole("radio", { name: "Récurrent" }).click();
    await page.getByRole("combobox", { name: "Répétition" }).selectOption("weekly");
    const days = page.getByRole("group", { name: "Jours de la semaine" });
    const names = await days.getByRole("button").allTextContents();
    assert.deepEqual(names, ["lun.", "mar.", "mer.", "jeu.", "ven.", "sam.", "dim."], way.locale);
    for (const day of ["mar.", "mer.", "jeu.", "ven.", "dim."]) await days.getByRole("button", { name: day }).click();
    const sent = await save(page, task.id, "fr");
    assert.deepEqual(sent, { type: "recurring", repeat: "weekly", time: "09:00", days: [1, 7] }, way.locale);
    await page.getByText("Chaque lun., dim. à 9:00").waitFor();
  }
});

test("the move: the preview lists what moves, and the task lands in the cloud", async (t) => {
  const cloud = printed(suite.others.signedOut, "fake_cloud");
  // Made while nobody is signed in, the task is kept on this computer.
  const task = await newTask(suite.others.signedOut, "Daily sales");
  assert.equal(task.location, "local");
  const page = await suite.newPage(t);
  await page.goto(`${suite.others.signedOut.base}/#/tasks/${encodeURIComponent(task.id)}/run`);
  // Without a shell the page opens the sign-in address in a window of its own: the browser, which the
  // sign-in service sends straight back to the desktop with a code; the gate then gives way.
  const popup = page.waitForEvent("popup");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  const browserTab = await popup;
  await browserTab.getByText("You're signed in to Quorvia").waitFor();
  await browserTab.close();
  await page.getByText("On this computer only").first().waitFor({ timeout: 120000 });

  await page.getByRole("button", { name: "Sync to cloud" }).click();
  const dialog = page.getByRole("dialog", { name: "Sync Daily sales to Quorvia Cloud" });
  await dialog.getByText("Will be moved").waitFor();
  assert.deepEqual(await dialog.locator("section").allTextContents(), ["Will be movedTaskDaily sales"]);
  await checkAxe(page, { include: '[role="dialog"]' });
  await shoot(page, "move-preview");

  await dialog.getByRole("button", { name: "Sync to cloud" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByText("In Quorvia Cloud").first().waitFor();
  assert.equal(await page.getByRole("button", { name: "Sync to cloud" }).count(), 0);

  // The fake cloud's own items, read as the desktop reads them.
  const response = await fetch(`${cloud.url}/api/v1/configs`, { headers: { Authorization: `Bearer ${cloud.token}` } });
  const { items } = await response.json();
  const item = items.find((i) => i.kind === "task" && i.item_id === task.id);
  assert.equal(item?.name, "Daily sales");
  assert.equal((await api(suite.others.signedOut, "GET", `/api/v1/tasks/${task.id}`)).location, "cloud");
});

test("an editor sees where a task is kept, without the move", async (t) => {
  const task = notMine;
  const page = await suite.newPage(t);
  await page.route("**/api/v1/config/users/me", (route) => route.fulfill({ json: { user_role: "AGENT_EDITOR" } }));
  await page.goto(`${suite.others.signedOut.base}/#/tasks/${encodeURIComponent(task.id)}/run`);
  await page.getByText("On this computer only").first().waitFor();
  assert.equal(await page.getByRole("button", { name: "Sync to cloud" }).count(), 0);
});
