// The page's dialogs by keyboard alone, in Chromium against `page_server`: each opens with Enter on its
// button, takes the focus, keeps Tab inside, closes with Escape (or its button) and gives the focus back.
// Controls are reached by focusing them or by Tab, and pressed with Enter; nothing is clicked.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { callRoute, checkAxe, withPageServer } from "./support.mjs";

// `server` is signed in; on `signedOut` nobody is yet, so that a task made there stays on this computer.
const suite = withPageServer({ before, after }, [], undefined, { signedOut: ["--signed-out"] });

// What has the focus: its accessible name as far as a test needs it.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "(body)";
    const label = el.closest("label")?.firstChild?.textContent?.trim();
    return el.getAttribute("aria-label") || label || el.textContent?.trim() || el.tagName;
  });

const insideDialog = (page) => page.evaluate(() => !!document.activeElement?.closest("[role=dialog], [role=alertdialog]"));

// Whether the focus is inside `dialog` itself, not in a dialog beneath it.
const inside = (dialog) => dialog.evaluate((box) => box.contains(document.activeElement));

// Tab round the open dialog: the focus never leaves it, and comes back to the control where it started.
async function tabsStayInside(page, rounds = 30, dialog = undefined) {
  // A dialog without a field takes the focus on itself, which Tab then leaves for its first control.
  if (await page.evaluate(() => document.activeElement?.matches("[role=dialog], [role=alertdialog]"))) await page.keyboard.press("Tab");
  const start = await focused(page);
  const within = () => (dialog ? inside(dialog) : insideDialog(page));
  for (let i = 0; i < rounds; i += 1) {
    await page.keyboard.press("Tab");
    assert.ok(await within(), `Tab ${i + 1} left the dialog at ${await focused(page)}`);
  }
  for (let i = 0; i < rounds; i += 1) {
    await page.keyboard.press("Shift+Tab");
    assert.ok(await within(), `Shift+Tab ${i + 1} left the dialog at ${await focused(page)}`);
  }
  assert.equal(await focused(page), start);
}

// Focuses `control` and presses Enter on it.
async function press(control) {
  await control.focus();
  await control.press("Enter");
}

// axe-core over `dialog` alone (not the panel beneath it), in both themes.
async function checkDialog(dialog) {
  await dialog.evaluate((box) => box.setAttribute("data-axe-now", ""));
  await checkAxe(dialog.page(), { include: "[data-axe-now]" });
  await dialog.evaluate((box) => box.removeAttribute("data-axe-now"));
}

// Opens `dialog` with Enter on `opener`, checks that the focus lands inside (on `first`, when given), that
// axe-core finds nothing serious in the open dialogs, and that the focus stays there round `rounds` Tabs each way, closes it with `close` and checks that `opener` has the focus again.
async function roundTrip(page, { opener, dialog, first, rounds = 12, close = (page) => page.keyboard.press("Escape") }) {
  await opener.evaluate((el) => (window.__opener = el));
  await press(opener);
  await dialog.waitFor();
  assert.ok(await inside(dialog), `the focus stayed at ${await focused(page)}`);
  if (first) assert.equal(await focused(page), first);
  await checkDialog(dialog);
  await tabsStayInside(page, rounds, dialog);
  await close(page, dialog);
  await dialog.waitFor({ state: "detached" });
  assert.ok(await page.evaluate(() => document.activeElement === window.__opener), `the focus went to ${await focused(page)}`);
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

// The dialogs that open over an agent's settings panel, each from the control that opens it.
const kPanelDialogs = [
  { opener: "Show the tools in Web development tools", dialog: "Web development tools", first: "Close" },
  { library: "Local File & Folder", opener: "Add Run local program", dialog: "New local program tool" },
  { library: "Local File & Folder", opener: "Add Local Folder", dialog: "New local folder" },
  { library: "Docker", opener: "Add Run in a container", dialog: "New container program tool" },
  { library: "Database", opener: "Add PostgreSQL", dialog: "New PostgreSQL connection" },
  { library: "Website", opener: "Add Website", dialog: "Set up Website" },
  { tab: "Skills", opener: "New skill", dialog: "New skill" },
];

test("the tools list, the tool editors and New skill open over the agent panel and close back to their button", async (t) => {
  await suite.api("POST", "/agent/agents", { name: "keys", label: "keys" });
  await suite.api("PUT", "/agent/agents/keys", { config: { label: "keys", browser_access: true, browser_devtools: true } });
  const page = await suite.newPage(t);
  await page.goto(suite.server.base + "/#/home?settings=tools&agent=keys");
  const panel = page.getByRole("dialog", { name: "keys's settings" });
  await panel.getByRole("tab", { name: /^Installed tools/ }).waitFor();
  for (const c of kPanelDialogs) {
    if (c.library) {
      await press(panel.getByRole("tab", { name: "Tool library" }));
      await press(panel.getByRole("tablist", { name: "Tool library" }).getByRole("tab", { name: c.library }));
    }
    if (c.tab) await press(panel.getByRole("tab", { name: c.tab, exact: true }));
    const dialog = page.getByRole("dialog", { name: c.dialog });
    await roundTrip(page, { opener: panel.getByRole("button", { name: c.opener }), dialog, first: c.first });
    assert.ok(await panel.isVisible(), `Escape in ${c.dialog} closed the panel too`);
  }

  // A site's form comes after its browser step: closed, it gives the focus back to Add Website; saved, the
  // website is installed and Add Website goes, so the chosen tab takes the focus.
  await press(panel.getByRole("tab", { name: "Tools", exact: true }));
  await press(panel.getByRole("tab", { name: "Tool library" }));
  await press(panel.getByRole("tablist", { name: "Tool library" }).getByRole("tab", { name: "Website" }));
  const site = page.getByRole("dialog", { name: "Set up Website" });
  for (const end of ["Escape", "save"]) {
    await press(panel.getByRole("button", { name: "Add Website" }));
    await press(site.getByRole("button", { name: "Set up the browser later" }));
    const link = site.getByRole("textbox", { name: "Link" });
    await link.waitFor();
    assert.ok(await inside(site), `the focus stayed at ${await focused(page)}`);
    if (end === "Escape") {
      await page.keyboard.press("Escape");
      await site.waitFor({ state: "detached" });
      assert.equal(await focused(page), "Add Website");
    } else {
      await link.fill("https://wiki.example.com");
      await site.getByRole("textbox", { name: "What it is for" }).fill("The team's wiki");
      await link.press("Enter");
      await site.waitFor({ state: "detached" });
      assert.equal(await panel.getByRole("button", { name: "Add Website" }).count(), 0);
      assert.equal(await focused(page), "Tool library");
    }
  }
});

test("the browser chooser and the set-up over it: the set-up keeps Escape, Cancel gives the focus back to the chooser", async (t) => {
  await suite.api("POST", "/agent/agents", { name: "surfer", label: "surfer" });
  await suite.api("PUT", "/agent/agents/surfer", { config: { label: "surfer", browser_access: true } });
  const page = await suite.newPage(t);
  await page.goto(suite.server.base + "/#/home?settings=tools&agent=surfer");
  const panel = page.getByRole("dialog", { name: "surfer's settings" });
  const chooser = page.getByRole("dialog", { name: "Choose the browser" });
  const setup = page.getByRole("dialog", { name: "Set up browser access" });
  const close = async (page) => {
    const select = chooser.getByRole("combobox", { name: "Browser" });
    await select.focus();
    await select.selectOption({ label: "Chrome on this computer…" });
    await setup.waitFor();
    assert.ok(await inside(setup), `the focus stayed at ${await focused(page)}`);
    await checkDialog(setup);
    await tabsStayInside(page, 8, setup);
    // A set-up under way is not dropped by Escape; Cancel ends it.
    await page.keyboard.press("Escape");
    assert.ok(await setup.isVisible());
    await press(setup.getByRole("button", { name: "Cancel" }));
    await setup.waitFor({ state: "detached" });
    assert.equal(await focused(page), "Browser");
    await page.keyboard.press("Escape");
  };
  await roundTrip(page, { opener: panel.getByRole("button", { name: "Change Browser access" }), dialog: chooser, close });
});

test("the profile's picture picker closes on Escape and gives the focus back to its button", async (t) => {
  const page = await suite.newPage(t);
  await page.goto(suite.server.base + "/#/profile");
  const picker = page.getByRole("dialog", { name: "Your picture" });
  await roundTrip(page, { opener: page.getByRole("button", { name: "Change your picture" }), dialog: picker, rounds: 40 });
});

test("an approval takes the focus from the page, keeps it past Escape, and gives it back once answered", async (t) => {
  const page = await suite.newPage(t);
  let waiting = [];
  await page.route(
    (url) => url.pathname === "/api/v1/approvals",
    (route) => route.fulfill({ json: { approvals: waiting } }),
  );
  await page.route(
    (url) => url.pathname.startsWith("/api/v1/approvals/"),
    (route) => {
      waiting = [];
      return route.fulfill({ json: {} });
    },
  );
  await page.goto(suite.server.base + "/#/home");
  const row = page.getByRole("button", { name: "+ Add an agent", exact: true });
  await row.focus();
  waiting = [{ id: "w1", pack: "local", tool: "run_program", arguments: '{"path":"/tmp/a"}' }];
  const dialog = page.getByRole("alertdialog", { name: "Allow this from the browser extension?" });
  await dialog.waitFor();
  await page.waitForFunction(() => document.activeElement?.textContent === "Deny");
  await checkDialog(dialog);
  await tabsStayInside(page, 6, dialog);
  await page.keyboard.press("Escape");
  assert.ok(await dialog.isVisible(), "Escape answered the approval");
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await focused(page), "+ Add an agent");
});

test("the schedule editor takes the focus from Change and gives it back to Change when cancelled", async (t) => {
  const task = await suite.api("POST", "/api/v1/tasks", { name: "Keyed" });
  const page = await suite.newPage(t);
  await page.goto(`${suite.server.base}/#/tasks/${encodeURIComponent(task.id)}/run`);
  await press(page.getByRole("button", { name: "Change", exact: true }));
  const editor = page.getByRole("region", { name: "When to run" });
  await editor.waitFor();
  assert.ok(await inside(editor), `the focus stayed at ${await focused(page)}`);
  assert.equal(await page.getByRole("button", { name: "Change", exact: true }).count(), 0);
  await press(editor.getByRole("button", { name: "Cancel" }));
  await editor.waitFor({ state: "detached" });
  assert.equal(await focused(page), "Change");
});

test("the move dialog opens from Sync to cloud and closes back to it", async (t) => {
  const signedOut = suite.others.signedOut;
  const task = await callRoute(signedOut.base, "POST", "/api/v1/tasks", { name: "Daily keys" });
  const page = await suite.newPage(t);
  await page.goto(`${signedOut.base}/#/tasks/${encodeURIComponent(task.id)}/run`);
  // The sign-in service sends the browser window straight back; the gate then gives way.
  const popup = page.waitForEvent("popup");
  await press(page.getByRole("button", { name: "Sign in", exact: true }));
  const browserTab = await popup;
  await browserTab.getByText("You're signed in to Quorvia").waitFor();
  await browserTab.close();
  await page.getByText("On this computer only").first().waitFor({ timeout: 15000 });
  const dialog = page.getByRole("dialog", { name: "Sync Daily keys to Quorvia Cloud" });
  await roundTrip(page, { opener: page.getByRole("button", { name: "Sync to cloud" }), dialog });
});
