// Home's chat in Chromium against `page_server`: a signed-in person whose built-in agent answers through
// the scripted model (see tests/page/page_server.cpp for what each text makes it answer).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { answerQuestion, checkAxe, newPage as openPage, shots, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, []);

const isTurn = (request) => request.method() === "POST" && /\/api\/v1\/chat\/[^/]+$/.test(new URL(request.url()).pathname);

// A page on an empty Hub; `turns` records the chat turns it posts.
async function hub(t) {
  const page = await openPage(suite.browser, t);
  const cleared = await page.request.delete(suite.server.base + "/api/v1/conversations/chat");
  assert.ok(cleared.ok());
  const turns = [];
  page.on("request", (r) => isTurn(r) && turns.push(r.url()));
  await page.goto(suite.server.base + "/#/home");
  await page.getByRole("heading", { name: "Hub" }).waitFor();
  const box = page.getByRole("textbox", { name: "Message" });
  await box.waitFor();
  return { page, turns, box };
}

async function storedHub(page) {
  const answer = await page.request.get(suite.server.base + "/api/v1/conversations/chat");
  return (await answer.json()).messages;
}

// Holds the next chat turn's request until the returned function is called.
async function holdNextTurn(page) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await page.route(
    /\/api\/v1\/chat\/[^/]+$/,
    async (route) => {
      await released;
      await route.continue();
    },
    { times: 1 },
  );
  return release;
}

test("the first run welcomes; a mention gets the agent's answer, saved with times, ids and the agent", async (t) => {
  const { page, box } = await hub(t);
  await page
    .getByTestId("chat-run")
    .getByText(/^Hi there! 👋 I'm quorvia, your personal assistant\./)
    .waitFor();
  const release = await holdNextTurn(page);
  await box.fill("@quorvia hello");
  await box.press("Enter");
  await page.getByRole("status", { name: "Quorvia is thinking…" }).waitFor();
  assert.equal(await box.inputValue(), "");
  const saved = page.waitForResponse(
    (r) => r.request().method() === "PUT" && r.url().endsWith("/api/v1/conversations/chat") && r.request().postData().includes("plans"),
  );
  release();
  const answer = page.getByTestId("chat-run").last();
  // Drawn as Markdown: the bold greeting and a list of two items.
  await answer.locator("strong", { hasText: "Hello!" }).waitFor();
  assert.deepEqual(await answer.locator("li").allTextContents(), ["plans", "lists"]);
  assert.equal(await page.getByRole("status", { name: "Quorvia is thinking…" }).count(), 0);

  assert.equal((await saved).status(), 200);
  const [mine, reply] = (await storedHub(page)).slice(-2);
  assert.equal(mine.role, "user");
  assert.equal(mine.content, "@quorvia hello");
  assert.equal(reply.role, "assistant");
  assert.equal(reply.agent, "quorvia");
  for (const m of [mine, reply]) {
    assert.match(m.id, /^[0-9a-f-]{36}$/);
    assert.ok(!Number.isNaN(Date.parse(m.ts)));
  }
  if (shots) await page.screenshot({ path: path.join(shots, "hub.png") });
});

test("a message without a mention gets the hint and no turn; a bare mention is refused", async (t) => {
  const { page, turns, box } = await hub(t);
  await box.fill("hello");
  await box.press("Enter");
  await page.getByText("No agent was mentioned, so no one will answer. Mention one with @ — for example @quorvia.").waitFor();
  await page.getByTestId("chat-run").getByText("hello", { exact: true }).waitFor();

  await box.fill("@Quorvia");
  await box.press("Enter"); // the mention list takes the first Enter
  await box.press("Enter");
  await page.getByText("Say what you want after @quorvia.").waitFor();
  assert.equal((await box.inputValue()).trim(), "@quorvia");
  assert.deepEqual(turns, []);
});

test("a failing provider takes the message out and puts the text back", async (t) => {
  const { page, box } = await hub(t);
  await box.fill("@quorvia please fail");
  await box.press("Enter");
  // The backend's sentence, which names the provider's status, with no status of its own in front.
  const alert = page.getByRole("alert");
  await alert.getByText(/500/).waitFor();
  assert.doesNotMatch(await alert.textContent(), /^HTTP \d/);
  assert.equal(await box.inputValue(), "@quorvia please fail");
  assert.equal(await page.getByTestId("chat-run").getByText("please fail").count(), 0);
});

test("Stop during a slow turn puts the message back with the stopped notice", async (t) => {
  const { page, box } = await hub(t);
  await box.fill("@quorvia take your time");
  await box.press("Enter");
  await page.getByRole("status", { name: "Quorvia is thinking…" }).waitFor();
  const cancelled = page.waitForResponse((r) => r.url().endsWith("/cancel"));
  await page.getByRole("button", { name: "Stop" }).click();
  assert.equal((await cancelled).status(), 200);
  await page.getByText("Stopped. Your message is back in the box to edit or send again.").waitFor();
  assert.equal(await box.inputValue(), "@quorvia take your time");
  assert.equal(await page.getByRole("button", { name: "Send" }).isEnabled(), true);
});

test("an offline agent keeps the message and adds the offline one", async (t) => {
  const { page, box } = await hub(t);
  await page.route(/\/api\/v1\/chat\/quorvia$/, (route) =>
    route.fulfill({
      status: 409,
      contentType: "application/json",
      body: JSON.stringify({ detail: "The agent's computer is not running.", code: "agent_offline" }),
    }),
  );
  await box.fill("@quorvia are you there?");
  await box.press("Enter");
  await page.getByText(/^quorvia is offline — the computer it lives on isn't running Quorvia right now\./i).waitFor();
  await page.getByTestId("chat-run").getByText("@quorvia are you there?").waitFor();
  await page.getByRole("button", { name: "Change its home" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Open AI Providers" }).count(), 0);
  assert.equal(await box.inputValue(), "");
});

test("a Hub with a tool call, a thread and reactions", async (t) => {
  const { page } = await hub(t);
  const at = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();
  const messages = [
    { role: "user", content: "@quorvia what is on my list?", id: "u1", ts: at(30), reactions: [{ emoji: "🎉", by: "quorvia" }] },
    {
      role: "assistant",
      content: "",
      agent: "quorvia",
      id: "a1",
      ts: at(29),
      tool_calls: [{ id: "c1", name: "list_tasks", arguments: {} }],
    },
    {
      role: "tool",
      content: '[{"name":"Plan the trip"}]',
      tool_call_id: "c1",
      name: "list_tasks",
      is_error: false,
      agent: "quorvia",
      id: "t1",
      ts: at(29),
    },
    { role: "assistant", content: "You have **one** task: Plan the trip.", agent: "quorvia", id: "a2", ts: at(29) },
    { role: "user", content: "Which day suits?", id: "u2", ts: at(20), thread_of: "a2" },
    { role: "assistant", content: "Friday looks free.", agent: "quorvia", id: "a3", ts: at(19), thread_of: "a2" },
  ];
  const put = await page.request.put(suite.server.base + "/api/v1/conversations/chat", { data: { messages } });
  assert.ok(put.ok());
  await page.reload();
  const runs = page.getByTestId("chat-run");
  // The answer is Markdown: its emphasis is drawn, not shown as asterisks.
  await runs.locator("strong", { hasText: "one" }).waitFor();
  assert.equal(await runs.getByText("**one**", { exact: false }).count(), 0);
  assert.equal(await runs.count(), 2);
  await page.getByRole("button", { name: "🎉 1" }).waitFor();

  await page.getByRole("button", { name: "2 replies" }).click();
  const thread = page.getByRole("complementary", { name: "Thread" });
  await thread.getByText("Friday looks free.").waitFor();

  // The person's own reaction, through the picker of the answer's run, and off again through its chip.
  const saved = () => page.waitForResponse((r) => r.request().method() === "PUT" && r.url().endsWith("/conversations/chat"));
  await runs.nth(1).hover();
  await runs.nth(1).getByRole("button", { name: "Add a reaction" }).click();
  let done = saved();
  await page.getByRole("dialog", { name: "Choose a reaction" }).getByRole("button", { name: "👍" }).click();
  await done;
  const chip = runs.nth(1).getByRole("button", { name: "👍 1" });
  assert.equal(await chip.getAttribute("aria-pressed"), "true");
  if (shots) await page.screenshot({ path: path.join(shots, "hub-thread.png") });
  assert.deepEqual((await storedHub(page)).find((m) => m.id === "a2").reactions, [{ emoji: "👍", by: "you" }]);
  done = saved();
  await chip.click();
  await done;
  assert.equal(await runs.nth(1).getByRole("button", { name: "👍 1" }).count(), 0);
});

test("topics: add one, open it, delete it and land in the Hub", async (t) => {
  const { page } = await hub(t);
  const nav = page.getByRole("navigation", { name: "Home" });
  await nav.getByRole("button", { name: "Add a topic" }).first().click();
  const field = nav.getByRole("textbox", { name: "New topic's name" });
  await field.fill("Trip planning");
  await field.press("Enter");
  await page.getByRole("heading", { name: "Trip planning" }).first().waitFor();
  await page.getByText("This is the very beginning of the Trip planning topic.", { exact: false }).waitFor();
  assert.match(new URL(page.url()).hash, /^#\/home\/topic\//);

  await nav.getByRole("button", { name: "Delete Trip planning" }).click();
  assert.match(await answerQuestion(page, true), /^Delete the topic Trip planning/);
  await page.getByRole("heading", { name: "Hub" }).waitFor();
  assert.equal(new URL(page.url()).hash, "#/home");

  // The section's closing survives a reload.
  await nav.getByRole("button", { name: "Topics" }).click();
  await page.reload();
  await nav.getByRole("button", { name: "Topics" }).waitFor();
  assert.equal(await nav.getByRole("button", { name: "Topics" }).getAttribute("aria-expanded"), "false");
});

test("a conversation whose agent or topic is gone says so as its heading, and leads back to the Hub", async (t) => {
  const page = await openPage(suite.browser, t);
  for (const [hash, text] of [
    ["#/home/dm/nobody-here", "This agent no longer exists."],
    ["#/home/topic/no-such-topic", "This topic no longer exists."],
  ]) {
    await page.goto(suite.server.base + "/" + hash);
    await page.getByRole("heading", { level: 1, name: text }).waitFor();
    await checkAxe(page, { least: "moderate" });
    if (shots) await page.screenshot({ path: path.join(shots, `gone-${hash.split("/")[2]}.png`) });
  }
  await page.getByRole("button", { name: "Back to the Hub" }).click();
  await page.getByRole("heading", { name: "Hub" }).waitFor();
});

const kEmojis = ["👍", "❤️", "😂", "🎉", "🙏", "👀", "✅", "🔥", "😮", "😢", "🤔", "👏", "🚀", "💯", "😊", "🙌"];

// A Hub long enough to scroll, so that its last run sits at the bottom of the transcript.
async function longHub(t) {
  const { page } = await hub(t);
  const at = (n) => new Date(Date.now() - (60 - n) * 60000).toISOString();
  const messages = Array.from({ length: 30 }, (_, n) =>
    n % 2 === 0
      ? { role: "user", content: `@quorvia question ${n}`, id: `u${n}`, ts: at(n) }
      : { role: "assistant", content: `Answer ${n}.`, agent: "quorvia", id: `a${n}`, ts: at(n) },
  );
  assert.ok((await page.request.put(suite.server.base + "/api/v1/conversations/chat", { data: { messages } })).ok());
  await page.reload();
  const last = page.getByTestId("chat-run").last();
  await last.getByText("Answer 29.").waitFor();
  return { page, last };
}

test("the reaction picker opens over the last message as a grid of whole buttons, each giving its emoji", async (t) => {
  const { page, last } = await longHub(t);
  const picker = page.getByRole("dialog", { name: "Choose a reaction" });
  const saved = () => page.waitForResponse((r) => r.request().method() === "PUT" && r.url().endsWith("/conversations/chat"));
  for (const [i, emoji] of kEmojis.entries()) {
    await last.hover();
    await last.getByRole("button", { name: "Add a reaction" }).click();
    await picker.waitFor();
    if (i === 0) {
      // Opened by the pointer, the first emoji has the focus but no keyboard ring.
      const first = picker.getByRole("button", { name: kEmojis[0], exact: true });
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "👍");
      assert.equal(await first.evaluate((b) => getComputedStyle(b).boxShadow), "none");
      // Inside the transcript's visible part, its buttons laid out 8 to a row without overlapping.
      const seen = await picker.evaluate((box) => {
        const rect = box.getBoundingClientRect();
        let scroller = box.parentElement;
        while (getComputedStyle(scroller).overflowY === "visible") scroller = scroller.parentElement;
        const area = scroller.getBoundingClientRect();
        const buttons = [...box.querySelectorAll("button")].map((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest("button");
          return { label: b.getAttribute("aria-label"), width: r.width, top: Math.round(r.top), own: hit === b };
        });
        return { inside: rect.top >= area.top && rect.bottom <= area.bottom, buttons };
      });
      assert.ok(seen.inside, "the picker shows inside the transcript");
      assert.deepEqual(
        seen.buttons.map((b) => b.label),
        kEmojis,
      );
      assert.ok(
        seen.buttons.every((b) => b.own && b.width >= 28),
        JSON.stringify(seen.buttons),
      );
      assert.equal(new Set(seen.buttons.map((b) => b.top)).size, 2);
      if (shots) await page.screenshot({ path: path.join(shots, "reaction-picker.png") });
    }
    const done = saved();
    await picker.getByRole("button", { name: emoji, exact: true }).click();
    await done;
    await last.getByRole("button", { name: `${emoji} 1`, exact: true }).waitFor();
    assert.equal(await picker.count(), 0);
  }
  const reactions = (await storedHub(page)).find((m) => m.id === "a29").reactions;
  assert.deepEqual(
    reactions,
    kEmojis.map((emoji) => ({ emoji, by: "you" })),
  );
});

test("a run's actions are reached by Tab, show while focused, and react from the keyboard", async (t) => {
  const { page, last } = await longHub(t);
  await page.mouse.move(0, 0);
  const toggle = last.getByRole("button", { name: "Add a reaction" });
  const shown = () => toggle.evaluate((b) => getComputedStyle(b.parentElement).opacity);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
  assert.equal(await shown(), "0");
  await last.locator("button").first().focus(); // the agent's picture
  for (let i = 0; i < 5 && !(await toggle.evaluate((b) => b === document.activeElement)); i += 1) await page.keyboard.press("Tab");
  assert.equal(await toggle.evaluate((b) => b === document.activeElement), true, "Tab reaches the reaction button");
  assert.equal(await shown(), "1");

  // The picker takes the focus; the arrow keys move through its grid; Escape closes it and gives the focus back.
  const picker = page.getByRole("dialog", { name: "Choose a reaction" });
  await page.keyboard.press("Enter");
  await picker.waitFor();
  assert.equal(await focused(), "👍");
  // Opened by a key, it has the ring.
  assert.notEqual(await picker.getByRole("button", { name: "👍", exact: true }).evaluate((b) => getComputedStyle(b).boxShadow), "none");
  const moves = [];
  for (const key of ["ArrowRight", "ArrowDown", "ArrowDown", "ArrowUp", "ArrowLeft", "ArrowLeft", "Home", "End"]) {
    await page.keyboard.press(key);
    moves.push(await focused());
  }
  assert.deepEqual(moves, ["❤️", "😢", "😢", "❤️", "👍", "🙌", "👍", "🙌"]);
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });
  assert.equal(await focused(), "Add a reaction");

  // A choice reacts, closes the picker and gives the focus back too.
  await page.keyboard.press("Enter");
  await picker.waitFor();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Enter");
  await last.getByRole("button", { name: "❤️ 1", exact: true }).waitFor();
  assert.equal(await picker.count(), 0);
  assert.equal(await focused(), "Add a reaction");
  await page.getByRole("textbox", { name: "Message" }).focus();
  assert.equal(await shown(), "0");
});

test("a long Hub keeps its end in view when the update notice comes and goes", async (t) => {
  const { page, last } = await longHub(t);
  let answer;
  const answered = new Promise((resolve) => (answer = resolve));
  await page.route("**/api/v1/config/update", async (route) => {
    await answered;
    await route.fulfill({
      json: { update_available: true, latest_version: "12.34.5", current_version: "12.34.4", url: "https://example.com/x" },
    });
  });
  await page.reload();
  await last.getByText("Answer 29.").waitFor();
  // How far the transcript's view is from its end, once the frames under way are drawn.
  const fromEnd = () =>
    last.evaluate(async (run) => {
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      let view = run.parentElement;
      while (getComputedStyle(view).overflowY === "visible") view = view.parentElement;
      return Math.round(view.scrollHeight - view.scrollTop - view.clientHeight);
    });
  await page.waitForFunction(() => document.querySelector("main form textarea"));
  assert.equal(await fromEnd(), 0);
  answer();
  await page.locator('[data-track-label="Update download"]').waitFor();
  assert.equal(await fromEnd(), 0, "the end stays in view when the notice comes");
  await page.getByRole("button", { name: "Remind me later" }).click();
  await page.locator('[data-track-label="Update download"]').waitFor({ state: "detached" });
  assert.equal(await fromEnd(), 0, "the end stays in view when the notice goes");
});

test("a turn in a long Hub does not draw every earlier answer again", async (t) => {
  const { page } = await hub(t);
  const at = (n) => new Date(Date.now() - (400 - n) * 60000).toISOString();
  const answer = (n) => `Answer **${n}**:\n\n- one\n- two\n\n| a | b |\n|---|---|\n| ${n} | ${n + 1} |`;
  const messages = Array.from({ length: 400 }, (_, n) =>
    n % 2 === 0
      ? { role: "user", content: `@quorvia question ${n}`, id: `u${n}`, ts: at(n) }
      : { role: "assistant", content: answer(n), agent: "quorvia", id: `a${n}`, ts: at(n) },
  );
  assert.ok((await page.request.put(suite.server.base + "/api/v1/conversations/chat", { data: { messages } })).ok());
  await page.reload();
  await page.getByTestId("chat-run").last().locator("strong", { hasText: "399" }).waitFor();
  // What the page allocates during one turn, garbage included: drawing all 200 answers again would take
  // several hundred MiB (an engine that collects late holds much of it for a while).
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.startSampling", {
    samplingInterval: 4096,
    includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true,
  });
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill("@quorvia hello");
  await box.press("Enter");
  await page.getByTestId("chat-run").last().locator("strong", { hasText: "Hello!" }).waitFor();
  await page.getByRole("status", { name: "Quorvia is thinking…" }).waitFor({ state: "detached" });
  const { profile } = await cdp.send("HeapProfiler.stopSampling");
  const sum = (node) => node.selfSize + node.children.reduce((total, child) => total + sum(child), 0);
  const mib = sum(profile.head) / (1024 * 1024);
  assert.ok(mib < 100, `one turn allocated ${mib.toFixed(0)} MiB`);
});

// Stores a Hub of 900 messages (long, and with a turn's own under the 1,000 that the chat route takes) and
// answers them. The answers have one to eight paragraphs, so that measured runs differ from any one guess at
// their height.
async function storeLongHub(page) {
  const at = (n) => new Date(Date.now() - (900 - n) * 60000).toISOString();
  const answer = (n) => Array.from({ length: 1 + (n % 8) }, (_, i) => `Answer ${n}, part ${i}.`).join("\n\n");
  const messages = Array.from({ length: 900 }, (_, n) =>
    n % 2 === 0
      ? { role: "user", content: `@quorvia question ${n}`, id: `u${n}`, ts: at(n) }
      : { role: "assistant", content: answer(n), agent: "quorvia", id: `a${n}`, ts: at(n) },
  );
  assert.ok((await page.request.put(suite.server.base + "/api/v1/conversations/chat", { data: { messages } })).ok());
  return messages;
}

test("a long Hub opens at its newest message, draws the runs in view, keeps a reader's place and jumps to a new answer", async (t) => {
  const { page } = await hub(t);
  await storeLongHub(page);
  // What the first frame with runs in it shows: the newest run, whole, above the end of the transcript.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.querySelector('[data-testid="chat-run"]')) return;
      observer.disconnect();
      requestAnimationFrame(() => {
        const run = [...document.querySelectorAll('[data-testid="chat-run"]')].find((r) => r.textContent.includes("Answer 899, part 3."));
        const view = document.querySelector('[data-testid="transcript-end"]').closest(".overflow-y-auto").getBoundingClientRect();
        const box = run?.getBoundingClientRect();
        window.__firstFrame = box ? box.top >= view.top && box.bottom <= view.bottom : false;
      });
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload();
  const scroller = page.getByTestId("transcript-end").locator("xpath=ancestor::div[contains(@class, 'overflow-y-auto')][1]");
  const atEnd = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 1);
  const newest = page.getByTestId("chat-run").getByText("Answer 899, part 3.");
  await newest.waitFor();
  assert.equal(await page.evaluate(() => window.__firstFrame), true, "the first frame shows the newest run");
  await page.waitForFunction(() => document.querySelector('[data-testid="transcript-end"]').getBoundingClientRect().bottom <= innerHeight);
  assert.ok(await atEnd(), "the Hub opens at its end");
  assert.ok(await newest.isVisible());
  const drawn = await page.getByTestId("chat-run").count();
  assert.ok(drawn > 0 && drawn < 100, `${drawn} runs drawn of 900`);

  // Scrolling up draws older runs measured on the way; the run being read keeps its place on the screen.
  const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  for (let step = 0; step < 20; step += 1) {
    const before = await page.evaluate(() => {
      const runs = [...document.querySelectorAll('[data-testid="chat-run"]')];
      const read = runs.find((r) => r.getBoundingClientRect().top >= 0);
      read.dataset.reading = "1";
      return read.getBoundingClientRect().top;
    });
    await scroller.evaluate((el) => el.scrollBy(0, -500));
    await frames();
    const after = await page.evaluate(() => {
      const read = document.querySelector('[data-reading="1"]');
      delete read.dataset.reading;
      return read.getBoundingClientRect().top;
    });
    assert.ok(Math.abs(after - before - 500) <= 1, `step ${step}: the run moved by ${after - before} px for a scroll of 500`);
  }
  assert.equal(await newest.count(), 0, "the newest runs are no longer drawn");
  const place = await scroller.evaluate((el) => el.scrollTop);
  await frames();
  assert.equal(await scroller.evaluate((el) => el.scrollTop), place, "the place holds once the runs are measured");

  // Scrolled to the very start, the first question is drawn; the run holding the focus stays drawn with it.
  await page.evaluate(() => {
    const run = [...document.querySelectorAll('[data-testid="chat-run"]')].find(
      (r) => r.getBoundingClientRect().top >= 0 && r.querySelector("button"),
    );
    run.dataset.held = "1";
    run.querySelector("button").focus();
  });
  await scroller.evaluate((el) => (el.scrollTop = 0));
  await page.getByTestId("chat-run").getByText("@quorvia question 0", { exact: true }).waitFor();
  await frames();
  assert.ok(await page.evaluate(() => document.activeElement.closest('[data-held="1"]') !== null), "the focus stays in its run");

  // A message sent from up there jumps to the newest: the answer shows at the end.
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill("@quorvia hello");
  await box.press("Enter");
  const hello = page.getByTestId("chat-run").last().locator("strong", { hasText: "Hello!" });
  await hello.waitFor();
  await page.getByRole("status", { name: "Quorvia is thinking…" }).waitFor({ state: "detached" });
  await page.waitForFunction(() => document.querySelector('[data-testid="transcript-end"]').getBoundingClientRect().bottom <= innerHeight);
  assert.ok(await atEnd(), "the answer's end is in view");
  assert.ok(await hello.isVisible());
});

test("a long Hub shows its newest messages first: the older come in above the reader, and a turn sent meanwhile keeps every message once", async (t) => {
  const { page } = await hub(t);
  const messages = await storeLongHub(page);
  // Holds the page's reads of the whole Hub (not those of its newest messages) until the returned function is called.
  const holdWhole = async () => {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const whole = (url) => url.pathname === "/api/v1/conversations/chat" && url.search === "";
    await page.route(whole, async (route) => {
      if (route.request().method() === "GET") await released;
      await route.continue();
    });
    return release;
  };
  const scroller = page.getByTestId("transcript-end").locator("xpath=ancestor::div[contains(@class, 'overflow-y-auto')][1]");
  const newest = page.getByTestId("chat-run").getByText("Answer 899, part 3.");
  const asked = [];
  page.on("request", (r) => r.url().includes("/api/v1/conversations/chat") && asked.push(r.method() + " " + new URL(r.url()).search));

  // Scrolled up before the older messages are in: they come in above without moving what is read.
  let release = await holdWhole();
  // The whole Hub is asked for once the newest messages are painted, which may come after they are found.
  const wholeAsked = page.waitForRequest(
    (r) => r.method() === "GET" && new URL(r.url()).pathname === "/api/v1/conversations/chat" && new URL(r.url()).search === "",
  );
  await page.reload();
  await newest.waitFor();
  await wholeAsked;
  assert.deepEqual(asked, ["GET ?tail=200", "GET "]);
  await scroller.evaluate((el) => el.scrollBy(0, -400));
  const partHeight = await scroller.evaluate((el) => el.scrollHeight);
  const before = await page.evaluate(() => {
    const read = [...document.querySelectorAll('[data-testid="chat-run"]')].find((r) => r.getBoundingClientRect().top >= 0);
    read.dataset.reading = "1";
    return read.getBoundingClientRect().top;
  });
  release();
  await page.waitForFunction(
    (height) =>
      document.querySelector('[data-reading="1"]') &&
      document.querySelector('[data-testid="transcript-end"]').parentElement.parentElement.scrollHeight > 2 * height,
    partHeight,
  );
  const after = await page.evaluate(() => document.querySelector('[data-reading="1"]').getBoundingClientRect().top);
  assert.ok(Math.abs(after - before) <= 1, `the run read moved by ${after - before} px`);
  await scroller.evaluate((el) => (el.scrollTop = 0));
  await page.getByTestId("chat-run").getByText("@quorvia question 0", { exact: true }).waitFor();

  // A turn sent before the older messages are in shows at once, and is sent with the whole transcript.
  release = await holdWhole();
  await page.reload();
  await newest.waitFor();
  const posted = [];
  page.on("request", (r) => isTurn(r) && posted.push(r.postDataJSON().messages.length));
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill("@quorvia hello");
  await box.press("Enter");
  await page.getByTestId("chat-run").last().getByText("@quorvia hello").waitFor();
  assert.deepEqual(posted, [], "no turn before the whole transcript is in");
  const saved = page.waitForRequest((r) => r.method() === "PUT" && r.postDataJSON().messages.length === 902);
  release();
  await page.getByTestId("chat-run").last().locator("strong", { hasText: "Hello!" }).waitFor();
  assert.deepEqual(posted, [901]);
  const stored = (await saved).postDataJSON().messages;
  assert.deepEqual(
    stored.slice(0, 900).map((m) => m.id),
    messages.map((m) => m.id),
  );
  assert.equal(new Set(stored.map((m) => m.id)).size, 902);
  assert.equal(stored[900].content, "@quorvia hello");
  assert.equal(stored[901].role, "assistant");
});
