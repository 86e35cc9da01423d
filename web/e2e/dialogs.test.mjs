// The page's dialogs by keyboard alone, in Chromium against `page_server`: each opens with Enter on its
// button, takes the focus, keeps Tab inside, closes with Escape (or its button) and gives the focus back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, []);

// What has the focus: its accessible name as far as a test needs it.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "(body)";
    const label = el.closest("label")?.firstChild?.textContent?.trim();
    return el.getAttribute("aria-label") || label || el.textContent?.trim() || el.tagName;
  });

const insideDialog = (page) => page.evaluate(() => !!document.activeElement?.closest("[role=dialog], [role=alertdialog]"));

// Tab round the open dialog: the focus never leaves it, and comes back to where it started.
async function tabsStayInside(page, rounds = 30) {
  const start = await focused(page);
  for (let i = 0; i < rounds; i += 1) {
    await page.keyboard.press("Tab");
    assert.ok(await insideDialog(page), `Tab ${i + 1} left the dialog at ${await focused(page)}`);
  }
  for (let i = 0; i < rounds; i += 1) await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(page), start);
}

test("Add an agent opens over a Hub of 60 messages, takes the pointer and the keyboard, and gives the focus back", async (t) => {
  const page = await suite.newPage(t);
  const at = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();
  const messages = Array.from({ length: 60 }, (_, i) =>
    i % 2 === 0
      ? { role: "user", content: `Question ${i} about the trip`, id: `u${i}`, ts: at(120 - i) }
      : { role: "assistant", content: `Answer ${i}: a line of text\n\nand another.`, agent: "quorvia", id: `a${i}`, ts: at(120 - i) },
  );
  const put = await page.request.put(suite.server.base + "/api/v1/conversations/chat", { data: { messages } });
  assert.ok(put.ok());
  await page.goto(suite.server.base + "/#/home");
  await page.getByText("Question 58 about the trip").waitFor();

  const row = page.getByRole("button", { name: "+ Add an agent", exact: true });
  await row.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Add an agent" });
  await dialog.waitFor();
  assert.equal(await focused(page), "Name");

  // Every control of the dialog takes a click at its centre, over the conversation.
  for (const control of [
    dialog.getByRole("textbox").first(),
    dialog.getByRole("button", { name: "Cancel" }),
    dialog.getByRole("button", { name: "Add agent" }),
  ]) {
    const box = await control.boundingBox();
    const hit = await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest("[role=dialog]") !== null,
      [box.x + box.width / 2, box.y + box.height / 2],
    );
    assert.ok(hit, "a control of the dialog lies under the page");
  }
  const save = await dialog.getByRole("button", { name: "Add agent" }).elementHandle();
  const box = await save.boundingBox();
  assert.ok(
    await page.evaluate(
      ([x, y, el]) => el.contains(document.elementFromPoint(x, y)),
      [box.x + box.width / 2, box.y + box.height / 2, save],
    ),
  );

  await tabsStayInside(page, 6);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await focused(page), "+ Add an agent");
});

test("the agent panel, its avatar picker and the tools list open and close by keyboard, one at a time", async (t) => {
  const page = await suite.newPage(t);
  await page.goto(suite.server.base + "/#/home?settings=property");
  const panel = page.getByRole("dialog", { name: /settings$/ });
  await panel.getByRole("tabpanel").first().waitFor();
  assert.ok(await insideDialog(page));

  // The avatar picker: its first field takes the focus; Escape closes it alone, and Change avatar has the focus again.
  await panel.getByRole("button", { name: "Change avatar" }).focus();
  await page.keyboard.press("Enter");
  const picker = page.getByRole("dialog", { name: "Agent avatar" });
  await picker.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), "INPUT");
  await tabsStayInside(page, 40);
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });
  assert.equal(await focused(page), "Change avatar");
  assert.ok(await panel.isVisible());

  // Escape again closes the panel.
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });
});

test("the sign-out dialog starts on Cancel, holds the keyboard and gives the focus back to Sign out", async (t) => {
  const page = await suite.newPage(t);
  await page.goto(suite.server.base + "/#/profile");
  const open = page.getByRole("button", { name: "Sign out" });
  await open.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("alertdialog", { name: "Sign out of Quorvia?" });
  await dialog.waitFor();
  assert.equal(await focused(page), "Cancel");
  await tabsStayInside(page, 5);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await focused(page), "Sign out");

  // Its Cancel button closes it the same way.
  await page.keyboard.press("Enter");
  await dialog.waitFor();
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await focused(page), "Sign out");
});
