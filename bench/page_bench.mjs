// Loading Home with a Hub conversation (200, 2,000 and 20,000 messages, each on a server of its own,
// loaded in turn) in Debian's Chromium (playwright-core) against page_server: the time to the first
// rendered author run and to idle, the runs drawn, the requests made up to the frame, the JavaScript heap
// after the load, and the built page files' raw and Brotli sizes beside
// the sizes the shipped page had. Then the page's memory
// over a run of chat turns in one Hub: the heap after a collection at the start and every 25 turns, what
// one turn allocates, and whether the turns hold anything beyond the messages they added (the heap beside
// that of a fresh load of the same conversation). Then the agent settings panel on an agent with 20 folders, 10
// PostgreSQL connections and 30 skills: the time from the click that opens it to its form drawn, and a save
// round trip. Chromium has no shell bridge, so the save goes through the page's fetch to page_server: the
// settings form's save (click to the save bar gone) and the bare PUT of the same configuration. Run by the
// page_bench wrapper that the build writes. Last, the task list of 1,000 tasks and that of 20, with 200 runs
// each (written into the database by page_server's --seed-tasks, one server for each list, loaded in turn):
// the time from navigation to the list drawn (the frame after its lines are in: all of them, or those of a
// list that says how long it is), its request for the tasks included.
// Times are shown as they are measured, without a budget: on a shared machine they say more of its load
// than of the page. What is judged are ratios of two figures measured side by side in this run, each
// against its goal, in the closing lines: the long task list's drawing against the short one's, the first
// author run of the longest Hub against the shortest, and the turned page's heap against a fresh load's, both
// without V8's compiled code.
// The bench exits with 1 only when a ratio misses its goal.
// The browser runs with V8's source positions collected as it compiles. Playwright's connection has V8
// record a detailed stack (with lines and columns) for every Error a script makes, and React makes five as
// its modules load; for the first, V8 would parse the whole script again on the main thread to find its
// lines: more than the rest of the script's first run takes, in a cost that no person's browser pays,
// where nothing inspects the page.
// PAGE_BENCH_LAZY_POSITIONS=1 measures with Chromium's default instead.
// Environment: QUORVIA_PAGE_SERVER_BIN, QUORVIA_SOURCE_DIR; optional QUORVIA_PAGE_DIST (the built page
// files, default web/dist), PAGE_BENCH_LOADS (default 7), PAGE_BENCH_TURNS (default 100),
// PAGE_BENCH_PANEL_RUNS (default 5), PAGE_BENCH_TASK_LIST_RUNS (default 11) and PAGE_BENCH_LAZY_POSITIONS.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import {
  keyed,
  launchChromium,
  openAddresses,
  startServer,
  stopServer,
} from "../web/e2e/support.mjs";

const kHubSizes = [200, 2000, 20000]; // messages; a quarter of them are tool steps
const kLoads = Number(process.env.PAGE_BENCH_LOADS || 7);
const kTurns = Number(process.env.PAGE_BENCH_TURNS || 100);
const kTurnHub = 400; // the Hub's messages before the turns; with theirs it stays under the chat route's 1000
const kTurnSample = 25; // turns between two heap measures
const kFlat = 0.1; // the most the turned page may hold beyond a fresh load of its conversation, as a share
const kIdleMs = 500; // no long task for this long after the transcript's end showed
const kWaitMs = 120000; // the most one load may take before the bench gives up on it
const kPanelRuns = Number(process.env.PAGE_BENCH_PANEL_RUNS || 5);
const kTaskListRuns = Number(process.env.PAGE_BENCH_TASK_LIST_RUNS || 11);
const kTaskCounts = [20, 1000];
const kRunsPerTask = 200;
// The goals of the closing ratios, each a median against a median: the 1,000-task list drawn in at most
// this many times the 20-task list's time, and the first author run of a Hub of 20,000 messages in at most
// this many times that of 200. Both draw only what is in view; the longer answer is what they may cost.
const kTaskListGoal = 2;
const kConversationGoal = 2;
const kBrowserArgs =
  process.env.PAGE_BENCH_LAZY_POSITIONS === "1"
    ? []
    : ["--js-flags=--no-enable-lazy-source-positions"];
const dist =
  process.env.QUORVIA_PAGE_DIST ||
  path.join(process.env.QUORVIA_SOURCE_DIR, "web", "dist");

// The files of the shipped page: key pattern, what it is, raw and Brotli bytes.
const kReference = [
  [/^index\.html$/, "page document", 1449, 662],
  [/^assets\/index-.*\.js$/, "application script", 1016194, 262033],
  [/^assets\/index-.*\.css$/, "style sheet", 69401, 10705],
  [/^assets\/quorvia-icon-.*\.png$/, "product icon", 36080, 36037],
  [/^assets\/d3.*\.js$/, "chart module", 279852, 85012],
];

// A Hub conversation of `count` messages in blocks of eight: a question, two tool steps (an assistant
// message with a tool call and the tool's answer), an answer with Markdown, and a short exchange.
function hubMessages(count) {
  const messages = [];
  const at = Date.parse("2026-11-02T09:00:00Z");
  let n = 0;
  const add = (message) => {
    messages.push({
      ...message,
      ts: new Date(at + n * 37000).toISOString(),
      id: `m${String(n).padStart(5, "0")}`,
    });
    n += 1;
  };
  for (let block = 0; messages.length < count; block += 1) {
    add({
      role: "user",
      content: `@quorvia what changed in the order export for week ${block}? Please check the shared sheet.`,
    });
    for (let step = 0; step < 2; step += 1) {
      const id = `call_${block}_${step}`;
      const name = step === 0 ? "browser_navigate" : "browser_get_text";
      add({
        role: "assistant",
        agent: "quorvia",
        content: step === 0 ? "Let me open the sheet." : "",
        tool_calls: [
          {
            id,
            name,
            arguments: {
              url: `https://sheets.example.com/d/${block}`,
              tab: step,
            },
          },
        ],
      });
      const rows = Array.from({ length: 4 }, (_, i) => ({
        sku: `A-${block}-${i}`,
        qty: (block * 7 + i) % 50,
        status: i % 2 ? "shipped" : "open",
      }));
      add({
        role: "tool",
        agent: "quorvia",
        tool_call_id: id,
        name,
        content:
          step === 0
            ? `Opened https://sheets.example.com/d/${block}`
            : JSON.stringify(rows),
      });
    }
    add({
      role: "assistant",
      agent: "quorvia",
      content:
        `Week **${block}** has ${block % 9} new orders.\n\n| sku | change |\n|---|---|\n| A-${block}-0 | +3 |\n| A-${block}-1 | -1 |\n\n` +
        "- two orders moved to *shipped*\n- one order is `on hold`",
    });
    add({ role: "user", content: "Thanks, that helps." });
    add({
      role: "assistant",
      agent: "quorvia",
      content: "Glad to help. Ask again next week.",
    });
  }
  messages.length = count;
  return messages;
}

async function seedHub(base, messages) {
  const put = await fetch(keyed(base, "/api/v1/conversations/chat"), {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ messages }),
  });
  if (!put.ok)
    throw new Error(
      `Seeding the Hub failed: HTTP ${put.status}: ${await put.text()}`,
    );
}

function sizesTable() {
  const files = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else files.push(path.relative(dist, full).split(path.sep).join("/"));
    }
  };
  walk(dist);
  files.sort();
  const kb = (n) => (n === undefined ? "-" : n.toLocaleString("en-US"));
  console.log(`built page files (${dist})`);
  console.log(
    `  ${"file".padEnd(40)} ${"raw".padStart(11)} ${"brotli".padStart(9)}   ${"reference raw".padStart(13)} ${"brotli".padStart(9)}`,
  );
  let script = "";
  for (const file of files) {
    const bytes = fs.readFileSync(path.join(dist, file));
    const brotli = zlib.brotliCompressSync(bytes, {
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
        [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      },
    }).length;
    const ref = kReference.find(([pattern]) => pattern.test(file));
    console.log(
      `  ${file.padEnd(40)} ${kb(bytes.length).padStart(11)} ${kb(brotli).padStart(9)}   ${kb(ref?.[2]).padStart(13)} ${kb(ref?.[3]).padStart(9)}${ref ? `   (${ref[1]})` : ""}`,
    );
    if (/^assets\/index-.*\.js$/.test(file)) script += bytes.toString("utf8");
  }
  return script;
}

// Marks, in page time (milliseconds since navigation start), when the frame, the first author run and
// the transcript's end first showed, and when the last long task ended.
function installMarks() {
  const marks = { lastLongTask: 0 };
  window.__benchMarks = marks;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      marks.lastLongTask = Math.max(
        marks.lastLongTask,
        entry.startTime + entry.duration,
      );
  }).observe({ type: "longtask", buffered: true });
  const look = () => {
    const now = performance.now();
    if (
      marks.frame === undefined &&
      document.querySelector('nav[aria-label="Primary"]')
    )
      marks.frame = now;
    if (
      marks.firstRun === undefined &&
      document.querySelector('[data-testid="chat-run"]')
    )
      marks.firstRun = now;
    if (
      marks.end === undefined &&
      document.querySelector('[data-testid="transcript-end"]')
    )
      marks.end = now;
  };
  new MutationObserver(look).observe(document, {
    childList: true,
    subtree: true,
  });
}

// Waits until the page's marks show the frame ("frame") or the load gone idle ("idle": the end marker in
// and no long task for `kIdleMs`), looking with the page's own timer. A page.waitForFunction would first
// put Playwright's script into the page's world: a task of 10-20 ms on the page's main thread, amid the
// load being measured.
function marksReady(page, what) {
  return page.evaluate(
    ([what, idleMs, limit]) =>
      new Promise((resolve, reject) => {
        const start = performance.now();
        const look = () => {
          const m = window.__benchMarks;
          const now = performance.now();
          const ready =
            what === "frame"
              ? m.frame !== undefined
              : m.end !== undefined &&
                m.firstRun !== undefined &&
                now - Math.max(m.end, m.lastLongTask) >= idleMs;
          if (ready) resolve();
          else if (now - start > limit)
            reject(new Error(`no ${what} in ${limit} ms`));
          else setTimeout(look, what === "frame" ? 20 : 50);
        };
        look();
      }),
    [what, kIdleMs, kWaitMs],
  );
}

async function load(browser, base, withTranscript) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 820 },
  });
  await openAddresses(context);
  const page = await context.newPage();
  page.setDefaultTimeout(kWaitMs);
  await page.addInitScript(installMarks);
  await page.goto(base + "/#/home");
  await marksReady(page, "frame");
  if (withTranscript) await marksReady(page, "idle");
  const marks = await page.evaluate(() => ({
    ...window.__benchMarks,
    runs: document.querySelectorAll('[data-testid="chat-run"]').length,
    steps: [
      ...performance.getEntriesByType("navigation"),
      ...performance.getEntriesByType("resource"),
    ].map((e) => ({
      what:
        e.entryType === "navigation"
          ? "document"
          : new URL(e.name).pathname + new URL(e.name).search,
      start: e.startTime,
      end: e.responseEnd,
      bytes: e.encodedBodySize,
    })),
  }));
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = await cdp.send("Runtime.getHeapUsage");
  await context.close();
  return {
    ...marks,
    idle: withTranscript ? Math.max(marks.end, marks.lastLongTask) : undefined,
    heap: heap.usedSize,
  };
}

// The heap after a full collection, and the document's node and listener counts.
async function measure(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = await cdp.send("Runtime.getHeapUsage");
  const dom = await cdp.send("Memory.getDOMCounters");
  return {
    heap: heap.usedSize,
    nodes: dom.nodes,
    listeners: dom.jsEventListeners,
  };
}

// The JavaScript heap in two parts, from a heap snapshot (taken after a collection): V8's compiled code
// (bytecode, machine code and what it carries: feedback, deoptimization data, source positions) and
// everything else, the page's own data. The code grows as the functions a person runs often are compiled
// again into faster machine code, up to the size of the page's script whatever the number of turns; the
// data is what the page holds. The browser's own (native) objects are not part of the JavaScript heap.
async function heapParts(cdp) {
  const chunks = [];
  const take = (event) => chunks.push(event.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
  const { snapshot, nodes } = JSON.parse(chunks.join(""));
  const fields = snapshot.meta.node_fields;
  const types = snapshot.meta.node_types[0];
  const type = fields.indexOf("type");
  const size = fields.indexOf("self_size");
  const parts = { code: 0, data: 0 };
  for (let i = 0; i < nodes.length; i += fields.length) {
    const kind = types[nodes[i + type]];
    if (kind === "code") parts.code += nodes[i + size];
    else if (kind !== "native" && kind !== "synthetic")
      parts.data += nodes[i + size];
  }
  return parts;
}

// Bytes allocated while `run` runs, garbage included (sampled every KiB).
async function allocated(cdp, run) {
  await cdp.send("HeapProfiler.startSampling", {
    samplingInterval: 1024,
    includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true,
  });
  await run();
  const { profile } = await cdp.send("HeapProfiler.stopSampling");
  const sum = (node) =>
    node.selfSize +
    node.children.reduce((total, child) => total + sum(child), 0);
  return sum(profile.head);
}

// A page on Home whose Hub has drawn; `send(n)` sends the n-th turn and resolves once it is answered.
async function hubPage(browser, base) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 820 },
  });
  await openAddresses(context);
  const page = await context.newPage();
  page.setDefaultTimeout(kWaitMs);
  await page.goto(base + "/#/home");
  const box = page.getByRole("textbox", { name: "Message" });
  await box.waitFor();
  await page.getByTestId("transcript-end").waitFor({ state: "attached" });
  const cdp = await context.newCDPSession(page);
  // Each answer of the scripted model has one bold word. The transcript draws only the runs near its end,
  // so the answer is known by its place: the last run, after the run of the message sent.
  const send = async (n) => {
    await box.fill(`@quorvia hello ${n}`);
    await box.press("Enter");
    await page.waitForFunction(
      (sent) => {
        const runs = document.querySelectorAll('[data-testid="chat-run"]');
        const question = runs[runs.length - 2];
        const answer = runs[runs.length - 1];
        return (
          question?.textContent.endsWith(sent) &&
          answer?.querySelector("strong") &&
          !document.querySelector('[role="status"][aria-label$="…"]')
        );
      },
      `@quorvia hello ${n}`,
      { polling: 20 },
    );
  };
  return { context, page, box, cdp, send };
}

// `kTurns` chat turns in a Hub that starts with `kTurnHub` messages, one after another as a person sends
// them. The start is measured after one turn, so that what a first turn loads once (code, tables) is not
// counted. Then the same conversation loaded afresh and drawn twice, as the turned page has been (React
// keeps a second copy of what it drew again): the turned page's data may hold at most `kFlat` more than
// that. Its compiled code is shown beside it but not judged: a fresh load has not run the turns' functions
// often enough to have them compiled into machine code, which the turned page keeps, a bounded amount.
async function turns(browser, base, seed) {
  const put = await fetch(keyed(base, "/api/v1/conversations/chat"), {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ messages: seed }),
  });
  if (!put.ok)
    throw new Error(
      `Seeding the Hub failed: HTTP ${put.status}: ${await put.text()}`,
    );
  const hub = await hubPage(browser, base);
  await hub.send(1); // the warm-up turn
  const sample = async (turns) => ({
    turns,
    ...(await measure(hub.cdp)),
    parts: await heapParts(hub.cdp),
  });
  const samples = [await sample(0)];
  let firstTurn = 0;
  const started = performance.now();
  for (let n = 1; n <= kTurns; n += 1) {
    if (n === 1) firstTurn = await allocated(hub.cdp, () => hub.send(n + 1));
    else await hub.send(n + 1);
    if (n % kTurnSample === 0 || n === kTurns) samples.push(await sample(n));
  }
  const seconds = (performance.now() - started) / 1000;
  const lastTurn = await allocated(hub.cdp, () => hub.send(kTurns + 2));
  const end = { ...(await measure(hub.cdp)), parts: await heapParts(hub.cdp) };
  await hub.context.close();

  const fresh = await hubPage(browser, base);
  await fresh.box.fill("x");
  await fresh.box.fill("");
  // A turn's wait runs in the page's own world, where Playwright then keeps its injected script (a third
  // of a megabyte of source and its code); the fresh page waits there once too, so that the two heaps
  // differ by what the page holds, not by the bench's tools.
  await fresh.page.waitForFunction(
    () => document.querySelector('[data-testid="transcript-end"]') !== null,
    undefined,
    { polling: 20 },
  );
  const afresh = {
    ...(await measure(fresh.cdp)),
    parts: await heapParts(fresh.cdp),
  };
  await fresh.context.close();
  return { samples, seconds, firstTurn, lastTurn, end, afresh };
}

async function call(base, method, route, body) {
  const response = await fetch(keyed(base, route), {
    method,
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok)
    throw new Error(
      `${method} ${route} failed: HTTP ${response.status}: ${await response.text()}`,
    );
  return response.json();
}

// The agent "bench" with 20 folders (made under `dir`), 10 PostgreSQL connections and 30 skills.
async function seedPanelAgent(base, dir) {
  const skills = [];
  for (let i = 0; i < 30; i += 1) {
    const name = `bench_skill_${i}`;
    await call(base, "POST", "/api/v1/skills", {
      name,
      description: `Skill ${i}`,
      instructions: `Do step ${i}.`,
    });
    skills.push(name);
  }
  const folders = Array.from({ length: 20 }, (_, i) => {
    const folder = path.join(dir, `folder-${i}`);
    fs.mkdirSync(folder, { recursive: true });
    return {
      path: folder,
      mode: i % 2 ? "write" : "read",
      description: `Folder ${i}`,
    };
  });
  const postgres_databases = Array.from({ length: 10 }, (_, i) => ({
    name: `shop_${i}`,
    description: `Shop database ${i}`,
    host: "localhost",
    port: 5432,
    database: "shop",
    user: "ann",
    ssl: "disable",
    changes: false,
    password: "secret",
  }));
  await call(base, "POST", "/agent/agents", { name: "bench", label: "Bench" });
  await call(base, "PUT", "/agent/agents/bench", {
    config: {
      label: "Bench",
      folders,
      postgres_databases,
      skills,
      instructions: "Plan the week.",
    },
  });
}

// Marks, in page time, the click on Home's settings button and when the panel's form first drew after it.
function installPanelMarks() {
  window.__panel = {};
  document.addEventListener(
    "click",
    (event) => {
      if (
        event.target instanceof Element &&
        event.target.closest('[data-track-label="Home settings"]')
      ) {
        window.__panel = { click: performance.now() };
      }
    },
    true,
  );
  new MutationObserver(() => {
    const marks = window.__panel;
    if (marks.click === undefined || marks.shown !== undefined) return;
    if (!document.querySelector('[role="dialog"] [role="tabpanel"]')) return;
    marks.shown = performance.now();
    requestAnimationFrame(() => (marks.drawn = performance.now()));
  }).observe(document, { childList: true, subtree: true });
}

async function panelRuns(browser, base) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 820 },
  });
  await openAddresses(context);
  const page = await context.newPage();
  page.setDefaultTimeout(kWaitMs);
  await page.addInitScript(installPanelMarks);
  await page.goto(base + "/#/home/dm/bench");
  const dialog = page.getByRole("dialog", { name: "Bench's settings" });
  const opens = [];
  for (let i = 0; i < kPanelRuns; i += 1) {
    await page.locator('[data-track-label="Home settings"]').click();
    await page.waitForFunction(
      () => window.__panel.drawn !== undefined,
      undefined,
      { polling: 20 },
    );
    opens.push(
      await page.evaluate(() => window.__panel.drawn - window.__panel.click),
    );
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  }

  // Saves: the form's, from the click on Save to the save bar gone; and the bare PUT by fetch.
  await page.locator('[data-track-label="Home settings"]').click();
  await dialog.getByRole("tab", { name: "Instruction" }).click();
  const box = dialog.getByRole("textbox", { name: "Instructions" });
  const bar = page.getByText("Unsaved changes");
  const saves = [];
  for (let i = 0; i < kPanelRuns; i += 1) {
    await box.fill(`Plan the week, take ${i}.`);
    await bar.waitFor();
    const save = page.getByRole("button", { name: "Save", exact: true });
    saves.push(
      await save.evaluate(
        (button) =>
          new Promise((resolve) => {
            const start = performance.now();
            const observer = new MutationObserver(() => {
              if (
                [...document.querySelectorAll("div")].some(
                  (d) => d.textContent === "Unsaved changes",
                )
              )
                return;
              observer.disconnect();
              resolve(performance.now() - start);
            });
            observer.observe(document, { childList: true, subtree: true });
            button.click();
          }),
      ),
    );
  }
  const puts = [];
  for (let i = 0; i < kPanelRuns; i += 1) {
    puts.push(
      await page.evaluate(async () => {
        const detail = await (await fetch("/agent/agents/bench")).json();
        const start = performance.now();
        const response = await fetch("/agent/agents/bench", {
          method: "PUT",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ config: detail.config }),
        });
        await response.json();
        return performance.now() - start;
      }),
    );
  }
  await context.close();
  return { opens, saves, puts };
}

// Marks, in page time (milliseconds since navigation start), when the task list's `count` lines were drawn:
// all of them, or the first of a list that draws only those in view and gives its length in aria-setsize;
// and the size of the list's answer.
function installTaskListMarks(count) {
  window.__taskList = {};
  new MutationObserver((_, observer) => {
    const lines = document.querySelectorAll('ul[aria-label="Tasks"] > li');
    const told = lines[0]?.getAttribute("aria-setsize") === String(count);
    if (lines.length < count && !told) return;
    observer.disconnect();
    const shown = performance.now();
    requestAnimationFrame(() => {
      const answer = performance
        .getEntriesByType("resource")
        .find((e) => new URL(e.name).pathname === "/api/v1/tasks");
      window.__taskList = {
        shown,
        drawn: performance.now(),
        bytes: answer?.encodedBodySize,
      };
    });
  }).observe(document, { childList: true, subtree: true });
}

async function taskListDraw(browser, base, count) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 820 },
  });
  await openAddresses(context);
  const page = await context.newPage();
  page.setDefaultTimeout(kWaitMs);
  await page.addInitScript(installTaskListMarks, count);
  await page.goto(base + "/#/tasks");
  await page.waitForFunction(
    () => window.__taskList.drawn !== undefined,
    undefined,
    { polling: 20 },
  );
  const marks = await page.evaluate(() => window.__taskList);
  await context.close();
  if (marks.bytes === undefined)
    throw new Error("the task list's answer has no resource timing");
  return { draw: marks.drawn, bytes: marks.bytes };
}

// The lists of `lists` ({count, base}) loaded in turn, in the reverse order every other round,
// `kTaskListRuns` times each.
async function taskListRuns(browser, lists) {
  const out = lists.map((list) => ({ ...list, draws: [], bytes: 0 }));
  for (let i = 0; i < kTaskListRuns; i += 1) {
    for (const list of i % 2 ? [...out].reverse() : out) {
      const { draw, bytes } = await taskListDraw(
        browser,
        list.base,
        list.count,
      );
      list.draws.push(draw);
      list.bytes = bytes;
    }
  }
  return out;
}

// The requests the page made up to its frame, in the order they started: median start and end in page
// time, and the answer's bytes (the last load's).
function stepsTable(runs) {
  const frame = median(runs.map((r) => r.frame));
  const names = [...new Set(runs[0].steps.map((s) => s.what))];
  console.log("  requests started before the frame (median start-end, bytes):");
  for (const what of names) {
    const of = runs
      .map((r) => r.steps.find((s) => s.what === what))
      .filter(Boolean);
    const start = median(of.map((s) => s.start));
    const end = median(of.map((s) => s.end));
    if (of.length < runs.length || start > frame) continue;
    const span = `${start.toFixed(0).padStart(5)}-${end.toFixed(0).padStart(5)} ms`;
    console.log(
      `    ${what.padEnd(52)} ${span} ${String(of.at(-1).bytes).padStart(8)} B`,
    );
  }
}

const ratioLines = []; // printed last, the task list's first
// "page: {what} {a}/{b} {unit}, ratio {a/b} (within|OVER goal {goal})"; a missed goal fails the bench.
function ratioLine(what, a, b, goal, unit = "ms", digits = 0) {
  const ratio = a / b;
  const within = ratio <= goal;
  if (!within) process.exitCode = 1;
  return `page: ${what} ${a.toFixed(digits)}/${b.toFixed(digits)} ${unit}, ratio ${ratio.toFixed(2)} (${within ? "within" : "OVER"} goal ${goal})`;
}
const median = (values) =>
  [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (values) =>
  `${median(values).toFixed(0).padStart(6)} ms median   (${values.map((v) => v.toFixed(0)).join(", ")})`;

console.log(
  `page_bench: ${os.cpus().length} CPUs, ${kLoads} loads of Home; source positions ${kBrowserArgs.length ? "collected as the script compiles" : "collected lazily (Chromium's default)"}`,
);
const script = sizesTable();
const withTranscript =
  script.includes("transcript-end") && script.includes("chat-run");

const server = await startServer(
  process.env.QUORVIA_PAGE_SERVER_BIN,
  [],
  "page_server_listening",
);
let browser;
const hubServers = [];
const hubs = [];
try {
  if (!withTranscript) {
    console.log(
      "This build's page has no Hub transcript view yet (no chat-run or transcript-end marks in its script):\n" +
        "only the time to the frame and the heap are measured, not the time to first render or to idle.",
    );
  }
  browser = await launchChromium(kBrowserArgs);
  // Each Hub has a server of its own, seeded once before any load, so that no load's clock runs just
  // after a write of its conversation (the longest is 4 MB of JSON for the server to parse and store, and
  // for this process to make and send). The Hubs are loaded in turn, in the reverse order every other
  // round, so that a change in the machine's load falls on all sizes alike.
  for (const size of kHubSizes) {
    const hubServer = await startServer(
      process.env.QUORVIA_PAGE_SERVER_BIN,
      [],
      "page_server_listening",
    );
    hubServers.push(hubServer);
    const messages = hubMessages(size);
    await seedHub(hubServer.base, messages);
    hubs.push({ messages, base: hubServer.base, runs: [] });
  }
  for (let i = 0; i < kLoads; i += 1) {
    for (const hub of i % 2 ? [...hubs].reverse() : hubs) {
      hub.runs.push(await load(browser, hub.base, withTranscript));
    }
  }
  for (const { messages, runs } of hubs) {
    const toolSteps = messages.filter(
      (m) => m.role === "assistant" && m.tool_calls,
    ).length;
    console.log(
      `Hub conversation: ${messages.length} messages, ${toolSteps} tool steps`,
    );
    console.log(`  time to the frame (rail)   ${ms(runs.map((r) => r.frame))}`);
    if (withTranscript) {
      console.log(
        `  time to first render       ${ms(runs.map((r) => r.firstRun))}   first author run`,
      );
      console.log(
        `  time to idle               ${ms(runs.map((r) => r.idle))}   end mark in, then ${kIdleMs} ms without a long task`,
      );
      console.log(`  author runs rendered       ${runs[0].runs}`);
    }
    const heaps = runs.map((r) => r.heap / (1024 * 1024));
    console.log(
      `  JS heap after load         ${median(heaps).toFixed(1).padStart(6)} MiB median (${heaps.map((h) => h.toFixed(1)).join(", ")}), after a collection`,
    );
    stepsTable(runs);
  }
  if (withTranscript) {
    const [shortest, longest] = [hubs[0], hubs.at(-1)];
    const firstRun = (hub) => median(hub.runs.map((r) => r.firstRun));
    ratioLines.push(
      ratioLine(
        `conversation ${longest.messages.length}/${shortest.messages.length} first run`,
        firstRun(longest),
        firstRun(shortest),
        kConversationGoal,
      ),
    );
  }

  if (kTurns > 0) {
    const seed = hubMessages(kTurnHub);
    const r = await turns(browser, server.base, seed);
    const mib = (bytes) =>
      `${(bytes / (1024 * 1024)).toFixed(2).padStart(7)} MiB`;
    console.log(
      `chat turns in a Hub of ${seed.length} messages: ${kTurns} in ${r.seconds.toFixed(1)} s; after a collection:`,
    );
    for (const x of r.samples) {
      console.log(
        `  after ${String(x.turns).padStart(3)} turns   heap ${mib(x.heap)} (compiled code ${mib(x.parts.code)}, data ${mib(x.parts.data)})   DOM nodes ${String(x.nodes).padStart(6)}   listeners ${String(x.listeners).padStart(5)}`,
      );
    }
    console.log(
      `  allocated by one turn        ${mib(r.firstTurn)} at the start, ${mib(r.lastTurn)} after ${kTurns} turns (garbage included)`,
    );
    const held = r.end.parts.data / r.afresh.parts.data - 1;
    console.log(
      `  the same ${seed.length + 2 * (kTurns + 2)} messages loaded afresh: heap ${mib(r.afresh.heap)}; the turned page ${mib(r.end.heap)}`,
    );
    console.log(
      `    compiled code             afresh ${mib(r.afresh.parts.code)}; the turned page ${mib(r.end.parts.code)} (machine code of what the turns ran often; bounded by the script)`,
    );
    console.log(
      `    data                      afresh ${mib(r.afresh.parts.data)}; the turned page ${mib(r.end.parts.data)}`,
    );
    console.log(
      `  data held by the turns beyond their messages: ${(held * 100).toFixed(1)} % (${held <= kFlat ? "flat" : "HELD"}: at most ${kFlat * 100} %)`,
    );
    ratioLines.push(
      ratioLine(
        "turned page heap (compiled code aside) against a fresh load",
        r.end.parts.data / (1024 * 1024),
        r.afresh.parts.data / (1024 * 1024),
        1 + kFlat,
        "MiB",
        2,
      ),
    );
  }

  if (kPanelRuns > 0) {
    const dir = fs.mkdtempSync(
      path.join(os.tmpdir(), "quorvia-bench-folders-"),
    );
    try {
      await seedPanelAgent(server.base, dir);
      const r = await panelRuns(browser, server.base);
      console.log(
        "agent settings panel on an agent with 20 folders, 10 PostgreSQL connections and 30 skills:",
      );
      console.log(`  click to form drawn         ${ms(r.opens)}`);
      console.log(
        `  save through the form       ${ms(r.saves)}   click on Save to the save bar gone, by fetch`,
      );
      console.log(
        `  PUT of its configuration    ${ms(r.puts)}   fetch in the page (Chromium has no shell bridge)`,
      );
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
} finally {
  await browser?.close();
  stopServer(server);
  for (const hubServer of hubServers) stopServer(hubServer);
}

if (kTaskListRuns > 0) {
  const servers = [];
  let listBrowser;
  try {
    for (const count of kTaskCounts) {
      servers.push(
        await startServer(
          process.env.QUORVIA_PAGE_SERVER_BIN,
          ["--seed-tasks", `${count}:${kRunsPerTask}`],
          "page_server_listening",
        ),
      );
    }
    listBrowser = await launchChromium(kBrowserArgs);
    const lists = await taskListRuns(
      listBrowser,
      kTaskCounts.map((count, i) => ({ count, base: servers[i].base })),
    );
    for (const list of lists) {
      console.log(
        `task list of ${list.count} tasks with ${kRunsPerTask} runs each (answer ${(list.bytes / 1024).toFixed(0)} KiB):`,
      );
      console.log(`  navigation to list drawn    ${ms(list.draws)}`);
    }
    const [short, long] = [lists[0], lists.at(-1)];
    const draw = (list) => median(list.draws);
    ratioLines.unshift(
      ratioLine(
        `tasks ${long.count}/${short.count} navigation to list drawn`,
        draw(long),
        draw(short),
        kTaskListGoal,
      ),
    );
  } finally {
    await listBrowser?.close();
    for (const server of servers) stopServer(server);
  }
}

for (const line of ratioLines) console.log(line);
