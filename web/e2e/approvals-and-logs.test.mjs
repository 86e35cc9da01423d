// The approval dialog over the signed-in application, against the real approvals routes of `page_server`
// (which queues tool calls waiting for a decision), and the container-log window, whose follow routes are
// answered here in the backend's wire shape.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { checkAxe, newPage as openPage, shots, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, ["--approval", "local:run_program", "--approval", "weather:forecast"]);

const newPage = (t, options) => openPage(suite.browser, t, options);

// Waits for page_server to print `line`; the limit only ends a hang.
async function printed(line) {
  const deadline = Date.now() + 120000;
  while (!suite.server.output().includes(line)) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`page_server did not print "${line}" within 120 s`);
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, left);
      suite.server.child.stdout.once("data", () => (clearTimeout(timer), resolve()));
    });
  }
}

test("waiting approvals: one at a time, oldest first, with the others counted", async (t) => {
  const page = await newPage(t);
  const decisions = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().includes("/api/v1/approvals/")) decisions.push(r.postDataJSON().decision);
  });
  await page.goto(suite.server.base + "/#/home");
  const dialog = page.getByRole("alertdialog", { name: "Allow this from the browser extension?" });
  await dialog.waitFor();
  await dialog.getByText("1 more is waiting.").waitFor();
  await dialog
    .getByText("A chat in the browser extension wants Quorvia to use a program (Run local program) on this computer.", {
      exact: false,
    })
    .waitFor();
  assert.equal(await dialog.locator("code").textContent(), "run_program");
  assert.equal(await dialog.locator("pre").textContent(), '{\n  "path": "/home/ann/notes.txt"\n}');
  await page.waitForFunction(() => document.activeElement?.textContent === "Deny");
  // Tab and Shift+Tab go round the dialog's buttons and never reach the page behind.
  const focused = () => page.evaluate(() => document.activeElement?.textContent);
  const round = [];
  for (let i = 0; i < 3; i += 1) {
    await page.keyboard.press("Tab");
    round.push(await focused());
  }
  assert.deepEqual(round, ["Allow for 10 minutes", "Allow once", "Deny"]);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "Allow once");
  // Focus moved to the page behind by a script comes back into the dialog.
  await page.evaluate(() => document.querySelector('nav[aria-label="Primary"] button')?.focus());
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.closest('[role="alertdialog"]') !== null), true);
  await dialog.getByRole("button", { name: "Deny" }).focus();
  // The backdrop takes every click meant for the screen below.
  assert.equal(await page.evaluate(() => document.elementFromPoint(40, 40)?.closest('[role="navigation"]') ?? null), null);
  if (shots) await page.screenshot({ path: path.join(shots, "approval.png") });

  // A request that timed out meanwhile: the route's message shows, and the buttons wait for the answer.
  let disabledMeanwhile;
  await page.route("**/api/v1/approvals/*", async (route) => {
    disabledMeanwhile = await dialog.getByRole("button", { name: "Allow once" }).isDisabled();
    await route.fulfill({ status: 404, contentType: "application/json", body: '{"detail":"That request is no longer waiting."}' });
  });
  await dialog.getByRole("button", { name: "Deny" }).click();
  await dialog.getByRole("alert").getByText("That request is no longer waiting.").waitFor();
  assert.equal(disabledMeanwhile, true);
  await page.unroute("**/api/v1/approvals/*");

  await dialog.getByRole("button", { name: "Allow once" }).click();
  await printed("approval_answered tool=run_program allowed=1");
  // A family without a text of its own is named by its raw value; the last request has no count line.
  await dialog.getByText("wants Quorvia to use weather on this computer", { exact: false }).waitFor();
  assert.equal(await dialog.getByText(/more (is|are) waiting/).count(), 0);
  assert.equal(await dialog.getByRole("alert").count(), 0);
  await page.waitForFunction(() => document.activeElement?.textContent === "Deny");

  await dialog.getByRole("button", { name: "Allow for 10 minutes" }).click();
  await printed("approval_answered tool=forecast allowed=1");
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(decisions, ["deny", "once", "for_a_while"]);
});

// A follow answered from a line buffer, as the backend answers GET and stop. `gone` makes every later
// call answer 404; `failNext` makes the next GET fail with that status and detail.
async function fakeFollow(page, id, name) {
  const follow = { seq: 0, lines: [], state: "following", gone: false, failNext: [], stopFails: false };
  follow.push = (count, text = (seq) => `line ${seq}`) => {
    for (let i = 0; i < count; i += 1) {
      follow.seq += 1;
      const seq = follow.seq;
      const stderr = seq % 100 === 0;
      follow.lines.push({ seq, stream: stderr ? "stderr" : "stdout", text: stderr ? `Error at step ${seq}` : text(seq) });
    }
    follow.lines = follow.lines.slice(-5000);
  };
  const answer = (route, status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  const missing = { detail: `No log is being followed as '${id}'.` };
  await page.route(`**/api/v1/docker/follows/${id}/stop`, async (route) => {
    if (follow.gone) return answer(route, 404, missing);
    if (follow.stopFails) return answer(route, 500, { detail: "The engine did not answer." });
    follow.state = "stopped";
    return answer(route, 200, { stopped: true });
  });
  await page.route(`**/api/v1/docker/follows/${id}?*`, async (route) => {
    if (follow.gone) return answer(route, 404, missing);
    const failure = follow.failNext.shift();
    if (failure) return answer(route, failure.status, { detail: failure.detail });
    const after = Number(new URL(route.request().url()).searchParams.get("after"));
    // At most 3000 lines an answer, so that a burst of 6000 takes two.
    const lines = follow.lines.filter((l) => l.seq > after).slice(0, 3000);
    const next = lines.length > 0 ? lines.at(-1).seq : after;
    return answer(route, 200, { container: "c0ffee", name, lines, next, state: follow.state, error: null });
  });
  return follow;
}

const logLines = (page) => page.getByTestId("log-lines");

test("a log window keeps the last 5000 of 6000 lines, follows the end, filters, clears and stops", async (t) => {
  const page = await newPage(t);
  const follow = await fakeFollow(page, "f00d1234abcd5678", "web-1");
  follow.push(6000);
  await page.goto(suite.server.base + "/#/docker-logs/f00d1234abcd5678");
  await page.getByText("Error at step 6000", { exact: true }).waitFor();
  const rows = logLines(page).locator(":scope > div");
  assert.equal(await rows.count(), 5000);
  assert.equal(await rows.first().textContent(), "line 1001");
  assert.equal(await page.title(), "Logs — web-1");
  await page.getByText("Live", { exact: true }).waitFor();
  assert.equal(await page.getByRole("navigation").count(), 0);
  assert.match(await rows.filter({ hasText: "Error at step 6000" }).getAttribute("class"), /text-red-700/);
  const scroll = () => logLines(page).evaluate((el) => ({ top: el.scrollTop, end: el.scrollHeight - el.clientHeight }));
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="log-lines"]');
    return el.scrollHeight - el.clientHeight - el.scrollTop < 1;
  });
  await checkAxe(page, { least: "moderate" });
  if (shots) await page.screenshot({ path: path.join(shots, "log-window.png") });

  // Thirty pixels up: "Latest" shows and new lines no longer move the view.
  await logLines(page).evaluate((el) => el.scrollBy(0, -30));
  const latest = page.getByRole("button", { name: "Latest" });
  await latest.waitFor();
  // The line at the top of the area, which stays put while the view does not follow.
  const topLine = () =>
    logLines(page).evaluate((el) => {
      const box = el.getBoundingClientRect();
      return document.elementFromPoint(box.left + 20, box.top + 10)?.textContent;
    });
  const before = await topLine();
  follow.push(5);
  await page.getByText("line 6005", { exact: true }).waitFor();
  assert.equal(await topLine(), before);
  assert.ok((await scroll()).end - (await scroll()).top > 100);
  await latest.click();
  await latest.waitFor({ state: "detached" });
  const atEnd = await scroll();
  assert.ok(atEnd.end - atEnd.top < 1);

  const filter = page.getByRole("searchbox", { name: "Filter lines" });
  await filter.fill("  ");
  assert.equal(await rows.count(), 5000);
  await filter.fill("ERROR AT STEP");
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="log-lines"] > div').length === 50);
  await filter.fill("");

  // Clear keeps polling from the same place: only later lines come back.
  await page.getByRole("button", { name: "Clear" }).click();
  await page.getByText("No lines yet.").waitFor();
  follow.push(2, (seq) => `after clear ${seq}`);
  await page.getByText("after clear 6007").waitFor();
  assert.deepEqual(await rows.allTextContents(), ["after clear 6006", "after clear 6007"]);

  await page.getByRole("button", { name: "Stop" }).click();
  await page.getByText("Stopped", { exact: true }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Stop" }).count(), 0);
});

test("a log window shows failures, keeps going after them, and ends when the follow is gone", async (t) => {
  const page = await newPage(t);
  const follow = await fakeFollow(page, "abc123", "db");
  follow.failNext.push({ status: 500, detail: "The bridge failed." });
  follow.push(1, () => "");
  follow.push(1, () => "ready");
  await page.goto(suite.server.base + "/#/docker-logs/abc123");
  await page.getByText("The bridge failed.", { exact: true }).waitFor();
  assert.equal(await page.title(), "Container logs");
  await page.getByText("ready", { exact: true }).waitFor();
  assert.equal(await page.getByText("The bridge failed.").count(), 0);
  // An empty line keeps its height.
  assert.equal(
    await logLines(page)
      .locator(":scope > div")
      .first()
      .evaluate((el) => el.getBoundingClientRect().height),
    20,
  );

  follow.stopFails = true;
  await page.getByRole("button", { name: "Stop" }).click();
  await page.getByText("The engine did not answer.", { exact: true }).waitFor();
  await page.getByText("Live", { exact: true }).waitFor();

  follow.gone = true;
  await page.getByText("No longer followed").waitFor();
  assert.equal(await page.getByRole("button", { name: "Stop" }).count(), 0);
  await page.getByText("ready", { exact: true }).waitFor();
});
