// The Tasks section in Chromium against page_server: the list and its order, the new-task form, the start
// buttons and their rights, the pending reminders and the names of the screen's controls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  callRoute,
  checkAxe,
  newPage as openPage,
  pageServerBin,
  requestStarts,
  shots,
  startServer,
  stopServer,
  withPageServer,
} from "./support.mjs";

let cloud; // the fake cloud the backend is signed in to: { url, token }

const suite = withPageServer({ before, after }, ["--cloud"], async () => {
  const [, url, token] = /fake_cloud url=(\S+) token=(\S+)/.exec(suite.server.output());
  cloud = { url, token };
});

const newPage = (t, options) => openPage(suite.browser, t, options);

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);

async function seedTask(name, fields = {}) {
  const made = await api("POST", "/api/v1/tasks", { name });
  if (Object.keys(fields).length > 0) await api("PUT", `/api/v1/tasks/${made.id}`, fields);
  return made.id;
}

// A reminder written into the fake cloud as another desktop's chat writes it.
async function cloudReminder(id, text, dueAt) {
  const row = { id, text, due_at: dueAt, created_at: new Date().toISOString(), delivered_at: null };
  const response = await fetch(`${cloud.url}/api/v1/data/reminders/${id}`, {
    method: "PUT",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${cloud.token}` },
    body: JSON.stringify(row),
  });
  assert.ok(response.ok, `cloud reminder: ${response.status}`);
}

const list = (page) => page.getByRole("list", { name: "Tasks" });
const line = (page, name) => list(page).getByRole("listitem").filter({ hasText: name });
const hash = (page) => page.evaluate(() => window.location.hash);
const asRole = (page, role) =>
  page.route("**/api/v1/config/users/me", (route) => route.fulfill({ json: { user_role: role, email: "ro@example.com" } }));

// This runs first, on a backend without tasks.
test("the empty list invites a first task, and the new-task form creates one that opens on its plan", async (t) => {
  const page = await newPage(t);
  const posts = [];
  page.on("request", (r) => r.method() === "POST" && r.url().endsWith("/api/v1/tasks") && posts.push(r.postDataJSON()));
  await page.goto(`${suite.server.base}/#/tasks`);
  await page.getByText("No tasks yet.").waitFor();
  await page.getByText("Create one: give it a name, write its plan, and choose its browser.").waitFor();
  assert.equal(await page.getByRole("heading", { name: "Reminders" }).count(), 0);

  await page.getByRole("button", { name: "Add Task" }).click();
  const name = page.getByRole("textbox", { name: "Name" });
  await page.getByRole("heading", { name: "New task" }).waitFor();
  assert.equal(await name.evaluate((e) => e === document.activeElement), true);
  await checkAxe(page);

  // Blank after trimming: the problem shows and nothing is sent.
  await name.fill("   ");
  await page.getByRole("button", { name: "Create task" }).click();
  await page.getByRole("alert").filter({ hasText: "Give the task a name." }).waitFor();
  assert.deepEqual(posts, []);

  // Cancel goes back to the list; the form starts empty again.
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByText("No tasks yet.").waitFor();
  await page.getByRole("button", { name: "Add Task" }).click();
  assert.equal(await name.inputValue(), "");

  await name.fill("  Daily sales ");
  const created = page.waitForResponse((r) => r.url().endsWith("/api/v1/tasks") && r.request().method() === "POST");
  await page.keyboard.press("Enter");
  const { id } = await (await created).json();
  await page.waitForFunction((want) => window.location.hash === want, `#/tasks/${encodeURIComponent(id)}/plan`);
  await page.getByRole("tab", { name: "Plan", selected: true }).waitFor();
  assert.deepEqual(posts, [{ name: "Daily sales" }]);

  // A taken name: the backend's sentence in the form, and the name stays for correction.
  await page.goto(`${suite.server.base}/#/tasks`);
  await page.getByRole("button", { name: "Add Task" }).click();
  await name.fill("Daily sales");
  await page.getByRole("button", { name: "Create task" }).click();
  const problem = page.getByRole("alert");
  await problem.waitFor();
  assert.notEqual((await problem.textContent()).trim(), "");
  assert.equal(await name.inputValue(), "Daily sales");
  assert.equal(await hash(page), "#/tasks");
  if (shots) await page.screenshot({ path: path.join(shots, "tasks-new.png") });
});

test("lines sort by trimmed label or name and show the plan's place, location and status", async (t) => {
  await seedTask("zz-beta", { label: "beta", description: "The beta one" });
  await seedTask("Alpha");
  await seedTask("aa-gamma", { label: "  gamma  ", prompt: "# Gather the numbers" });
  const gone = await seedTask("Gone soon");
  await api("DELETE", `/api/v1/tasks/${gone}`);
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/tasks`);
  await list(page).waitFor();
  const texts = await list(page).getByRole("listitem").allTextContents();
  const order = ["Alpha", "beta", "Daily sales", "gamma"].map((word) => texts.findIndex((text) => text.includes(word)));
  assert.deepEqual(
    order,
    [...order].sort((a, b) => a - b),
    texts.join(" | "),
  );
  assert.match(await line(page, "Alpha").textContent(), /No plan yet/);
  assert.match(await line(page, "beta").textContent(), /The beta one/);
  assert.match(await line(page, "gamma").textContent(), /# Gather the numbers/);
  assert.match(await line(page, "Alpha").textContent(), /Not run yet/);

  // Opening a line opens the task on its first tab.
  await line(page, "beta").getByRole("button").first().click();
  assert.match(await hash(page), /^#\/tasks\/[^/]+$/);

  // A selected task that is gone (deleted elsewhere) shows the list.
  await page.goto(`${suite.server.base}/#/tasks/${gone}/run`);
  await line(page, "Alpha").waitFor();
});

test("a reader sees no add or start buttons but opens every task", async (t) => {
  const page = await newPage(t);
  await asRole(page, "AGENT_READER");
  await page.goto(`${suite.server.base}/#/tasks`);
  await line(page, "Alpha").waitFor();
  await page.getByText("A task is a plan carried out on one of your devices", { exact: false }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Add Task" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Start", exact: true }).count(), 0);
  await line(page, "gamma").getByRole("button").first().click();
  assert.match(await hash(page), /^#\/tasks\/[^/]+$/);
});

test("while one start is under way the others wait, and a refused start opens the run tab with the reason", async (t) => {
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/tasks`);
  await line(page, "Alpha").waitFor();
  const start = (name) => line(page, name).getByRole("button", { name: "Start", exact: true });
  assert.equal(await start("beta").isEnabled(), true);

  // The start of Alpha is held, then made to fail.
  let answer;
  const held = new Promise((resolve) => (answer = resolve));
  await page.route("**/api/v1/tasks/*/runs", async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    await held;
    await route.fulfill({ status: 409, json: { detail: "This task is already running." } });
  });
  await start("Alpha").click();
  for (const name of ["Alpha", "beta", "gamma", "Daily sales"]) {
    await page.waitForFunction((el) => el.disabled, await start(name).elementHandle());
  }
  answer();
  await page.getByRole("status").filter({ hasText: "This task is already running." }).waitFor();
  await page.waitForFunction(() => /^#\/tasks\/[^/]+\/run$/.test(window.location.hash));
  await page.getByRole("tab", { name: "Run", selected: true }).waitFor();
});

test("a start from the list runs the task and its chip follows", async (t) => {
  const id = await seedTask("Runs fine", { prompt: "Say hello.", chat_model: "anthropic:claude-sonnet-5" });
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/tasks`);
  const started = page.waitForResponse((r) => r.url().endsWith(`/api/v1/tasks/${id}/runs`) && r.request().method() === "POST");
  await line(page, "Runs fine").getByRole("button", { name: "Start", exact: true }).click();
  assert.equal((await started).ok(), true);
  await page.waitForFunction((want) => window.location.hash === want, `#/tasks/${id}/run`);
  await page.goto(`${suite.server.base}/#/tasks`);
  await line(page, "Runs fine")
    .getByText(/^(Running|Done)$/)
    .waitFor();
  await page.waitForFunction(async (task) => {
    const answer = await (await fetch("/api/v1/tasks")).json();
    return answer.rows.find((r) => r.id === task)?.last_run?.status === "succeeded";
  }, id);
  await page.reload();
  await line(page, "Runs fine").getByText("Done", { exact: true }).waitFor();
});

test("pending reminders show within one poll, in local time, and can be cancelled", async (t) => {
  const page = await newPage(t, { timezoneId: "Europe/Paris", locale: "en-US" });
  let polls = 0;
  page.on("request", (r) => {
    if (r.method() === "GET" && new URL(r.url()).pathname === "/api/v1/reminders") polls += 1;
  });
  await page.goto(`${suite.server.base}/#/tasks`);
  await page.getByRole("button", { name: "Add Task" }).waitFor();
  assert.equal(polls >= 1, true);
  assert.equal(await page.getByRole("heading", { name: "Reminders" }).count(), 0);

  await cloudReminder("rem-1", "Call Ann about the invoice", "2027-01-05T08:30:00+00:00");
  const written = Date.now();
  const reminder = page.getByRole("listitem").filter({ hasText: "Call Ann about the invoice" });
  await reminder.waitFor({ timeout: 120000 });
  const shown = Date.now();
  assert.ok(shown - written <= 15500, `shown ${shown - written} ms after it was written`);
  // The poll asked at load and again about 15 s later, not more often: timed by the page's own clock, as
  // this process may hear of a request late on a busy machine.
  const starts = await requestStarts(page, "/api/v1/reminders");
  assert.ok(starts.length >= 2);
  const gap = starts[1] - starts[0];
  assert.ok(gap >= 14500 && gap <= 16500, `polls ${gap} ms apart`);
  await page.getByRole("heading", { name: "Reminders" }).waitFor();
  // The year shows while 2027 is not the current one.
  const year = new Date().getFullYear() === 2027 ? "" : ", 2027";
  assert.match(await reminder.textContent(), new RegExp(`Tue, Jan 5${year} 9:30\\sAM`));
  await checkAxe(page);
  for (const theme of shots ? ["light", "dark"] : []) {
    await api("PUT", "/api/v1/config/appearance", { theme });
    await page.reload();
    await reminder.waitFor();
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, theme === "dark");
    await page.screenshot({ path: path.join(shots, `tasks-list-${theme}.png`) });
  }

  // Cancelled from the keyboard, the last reminder hands the focus to the control above the reminders.
  const cancelled = page.waitForResponse((r) => r.request().method() === "DELETE" && r.url().endsWith("/api/v1/reminders/rem-1"));
  await reminder.getByRole("button", { name: "Cancel the reminder “Call Ann about the invoice”" }).focus();
  await page.keyboard.press("Enter");
  assert.equal((await cancelled).status(), 204);
  await page.getByRole("heading", { name: "Reminders" }).waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.tagName === "BUTTON");
  const after = await api("GET", "/api/v1/reminders");
  assert.deepEqual(after.reminders, []);
});

test("opening a task from the list by keyboard puts the focus on the task's heading", async (t) => {
  await seedTask("Heading focus", { prompt: "Sum up." });
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/tasks`);
  const row = page.getByRole("button", { name: /^Heading focus/ });
  await row.focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Heading focus" }).waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === "H2");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Heading focus");
  await checkAxe(page);
});

test("by keyboard alone a task is created from the list", async (t) => {
  const page = await newPage(t);
  await page.goto(`${suite.server.base}/#/tasks`);
  const add = page.getByRole("button", { name: "Add Task" });
  await add.waitFor();
  for (let i = 0; i < 30 && !(await add.evaluate((e) => e === document.activeElement)); i += 1) await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.keyboard.type("Keyboard task");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /^#\/tasks\/[^/]+\/plan$/.test(window.location.hash));
});

test("a long list draws the lines near its view, tells its length, and keeps the focused line while scrolled away", async (t) => {
  const long = await startServer(pageServerBin, ["--seed-tasks", "300:1"], "page_server_listening");
  t.after(() => stopServer(long));
  const page = await newPage(t);
  await page.goto(`${long.base}/#/tasks`);
  const lines = list(page).getByRole("listitem");
  await lines.first().waitFor();
  const drawn = () => lines.evaluateAll((all) => all.map((li) => Number(li.getAttribute("aria-posinset"))));
  const first = await drawn();
  assert.ok(first.length > 5 && first.length < 60, `${first.length} of 300 lines drawn`);
  assert.equal(first[0], 1);
  assert.deepEqual(await lines.evaluateAll((all) => [...new Set(all.map((li) => li.getAttribute("aria-setsize")))]), ["300"]);
  const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

  // Tab goes on from line to line past the view, each next line drawn by the time the focus reaches it.
  await lines.first().getByRole("button").first().focus();
  const focusedLine = () =>
    page.evaluate(() => Number(document.activeElement.closest('ul[aria-label="Tasks"] > li')?.getAttribute("aria-posinset") ?? 0));
  for (let i = 0; i < 40; i += 1) {
    await page.keyboard.press("Tab");
    await frames();
  }
  assert.equal(await focusedLine(), 21, "two stops a line: the line and its start button");

  // Scrolled to the end, the last line is drawn at the list's foot, the first lines are not, and the focused line stays.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(() => document.querySelector('ul[aria-label="Tasks"] > li[aria-posinset="300"]'));
  await frames();
  const now = await drawn();
  assert.ok(!now.includes(1) && now.includes(21), `drawn at the end: ${now.join(" ")}`);
  const foot = await list(page).evaluate((ul) => {
    const last = ul.querySelector('li[aria-posinset="300"]').getBoundingClientRect();
    return Math.abs(last.bottom - ul.getBoundingClientRect().bottom);
  });
  assert.ok(foot <= 1, `the last line ends ${foot} px from the list's foot`);
  assert.equal(await focusedLine(), 21, "the focus stays on its line while it is out of view");

  // Back at the top, the next Tab goes on from that line.
  await page.evaluate(() => window.scrollTo(0, 0));
  await frames();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await focusedLine(), 22);
  await checkAxe(page);
});

// Another desktop of the same person changes a task in the cloud while this page shows the older copy.
test("a save based on a copy changed on another desktop is refused, says so, and a reload shows the present copy", async (t) => {
  const made = await api("POST", "/api/v1/tasks", { name: "Sales digest", label: "Sales EU" });
  assert.equal(made.location, "cloud");
  const page = await newPage(t);
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().endsWith(`/api/v1/tasks/${made.id}`) && puts.push(r.postDataJSON()));
  await page.goto(`${suite.server.base}/#/tasks/${made.id}/property`);
  const general = page.locator("main").getByRole("tabpanel", { name: "General" });
  const label = general.getByRole("textbox", { name: "Label" });
  await label.waitFor();
  assert.equal(await label.inputValue(), "Sales EU");

  const auth = { Authorization: `Bearer ${cloud.token}` };
  const { items } = await (await fetch(`${cloud.url}/api/v1/configs`, { headers: auth })).json();
  const item = items.find((i) => i.kind === "task" && i.item_id === made.id);
  const config = { ...JSON.parse(item.data.CONFIG), label: "Sales APAC" };
  const written = await fetch(`${cloud.url}/api/v1/configs/task/${made.id}`, {
    method: "PUT",
    headers: { ...auth, "Content-Type": "application/json", "X-Quorvia-Client": "other-desktop" },
    body: JSON.stringify({ name: item.name, data: { ...item.data, CONFIG: JSON.stringify(config) } }),
  });
  assert.ok(written.ok, `the other desktop's write: ${written.status}`);

  await general.getByRole("checkbox", { name: "Browser access" }).uncheck();
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const alert = page.getByRole("alert").filter({ hasText: "This was changed on another device. Reload it and try again." });
  await alert.waitFor();
  assert.deepEqual(
    puts.map((p) => p.revision),
    [made.revision],
  );
  await checkAxe(page);
  const stored = await api("GET", `/api/v1/tasks/${made.id}`);
  assert.deepEqual([stored.label, stored.browser_access], ["Sales APAC", true]);

  await alert.getByRole("button", { name: "Reload" }).click();
  await alert.waitFor({ state: "detached" });
  assert.equal(await label.inputValue(), "Sales APAC");
  assert.equal(await page.getByText("Unsaved changes").count(), 0);
});
