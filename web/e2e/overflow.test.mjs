// Every screen and the main dialogs, in each of the page's languages, at a small window (1024x700), looking
// for text that does not fit: a text cut by its box with no page tooltip holding it, a placeholder cut in its
// field, a short button label broken over two lines, a dialog whose buttons lie outside the window, and any
// `title` attribute left.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { callRoute, newPage, shots, withPageServer } from "./support.mjs";

// Each language with a computer set to it: the page follows the computer while the system's language is unset.
const kLanguages = { en: "en-US", fr: "fr-FR", ja: "ja-JP", "zh-CN": "zh-CN", "zh-TW": "zh-TW" };
const kAgent = "wide";

let taskId;

const call = (method, route, body) => callRoute(suite.server.base, method, route, body);

const tableOf = (lang, file) => JSON.parse(fs.readFileSync(new URL(`../src/i18n/${lang}/${file}`, import.meta.url), "utf8"));

// A text of the page's language tables, as the page shows it.
function text(lang, file, key) {
  return key.split(".").reduce((node, part) => node[part], tableOf(lang, `${file}.json`));
}

// Every "loading" text of a language: a screen that shows one has not drawn its content yet.
function loadingTexts(lang) {
  const out = new Set();
  const walk = (node) => {
    for (const [key, value] of Object.entries(node)) {
      if (typeof value === "object") walk(value);
      else if (key === "loading") out.add(value);
    }
  };
  for (const file of fs.readdirSync(new URL(`../src/i18n/${lang}/`, import.meta.url))) walk(tableOf(lang, file));
  return [...out];
}

const suite = withPageServer({ before, after }, [], async () => {
  const where = path.join(suite.server.home, "folders", "quarterly-reports-and-long-named-archives", "2025-and-earlier");
  fs.mkdirSync(where, { recursive: true });
  await call("POST", "/agent/agents", { name: kAgent, label: "Research and reporting assistant" });
  const counter = path.join(suite.server.home, "bin", "count-words-lines-and-characters");
  fs.mkdirSync(path.dirname(counter), { recursive: true });
  fs.writeFileSync(counter, "#!/bin/sh\n", { mode: 0o755 });
  const program = (name, container) => ({
    name,
    description: "Counts the words, lines and characters of every file in the folder it is given",
    command: container ? "/usr/local/bin/count-words-lines-and-characters" : counter,
    args: [{ value: "--recursive" }, { param: "path", description: "The folder to count" }],
    ...(container ? { container } : {}),
  });
  await call("PUT", `/agent/agents/${kAgent}`, {
    config: {
      label: "Research and reporting assistant",
      sqlite_database: "notes",
      docker_access: true,
      local_programs: [program("word_count_for_long_reports")],
      container_programs: [program("container_word_count", "reports-builder")],
      folders: [{ path: where, mode: "write", description: "" }],
      postgres_databases: [
        {
          name: "warehouse",
          host: "analytics-db.internal.example.com",
          port: 54321,
          database: "sales_history",
          user: "reporting_reader",
          ssl: "require",
        },
      ],
      websites: [{ description: "Team wiki with every procedure", address: "https://intranet.example.com/wiki/procedures" }],
    },
  });

  taskId = (await call("POST", "/api/v1/tasks", { name: "Weekly summary of the sales figures for every region" })).id;
  await call("PUT", `/api/v1/tasks/${taskId}`, { prompt: "Read the sales tables, sum them by region and write a short summary." });

  const at = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();
  await call("PUT", "/api/v1/conversations/chat", {
    messages: [
      { role: "user", content: "@quorvia what is on my list?", id: "u1", ts: at(30) },
      { role: "assistant", content: "You have one task: the weekly summary.", agent: "quorvia", id: "a1", ts: at(29) },
      { role: "user", content: "Which day suits?", id: "u2", ts: at(20), thread_of: "a1" },
      { role: "assistant", content: "Friday looks free.", agent: "quorvia", id: "a2", ts: at(19), thread_of: "a1" },
    ],
  });
});

// Runs in the page: what does not fit on the screen as it is drawn now, each as a sentence.
function findProblems() {
  const problems = [];
  const squash = (s) => (s ?? "").replace(/\s+/g, " ").trim();
  const shown = (el) => {
    if (!el.getClientRects().length) return false;
    const style = getComputedStyle(el);
    return style.visibility !== "hidden" && Number(style.opacity) !== 0;
  };
  const ownText = (el) =>
    squash(
      [...el.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent)
        .join(" "),
    );
  // A page tooltip on the element or on the control around it that holds the whole text.
  const reachable = (el, whole) => {
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const tip = e.getAttribute("data-tooltip");
      if (tip !== null && squash(tip).includes(whole)) return true;
    }
    return false;
  };

  for (const el of document.body.querySelectorAll("*")) {
    if (el.matches("input, textarea, select, [contenteditable], [role=tooltip], [role=tooltip] *, svg, svg *")) continue;
    const own = ownText(el);
    if (!own || !shown(el)) continue;
    const style = getComputedStyle(el);
    const clips = ["hidden", "clip"].includes(style.overflowX) || style.textOverflow === "ellipsis";
    const clamped = style.webkitLineClamp !== "none" && style.webkitLineClamp !== "" && el.scrollHeight > el.clientHeight + 1;
    if ((clips && el.scrollWidth > el.clientWidth + 1) || clamped) {
      const whole = squash(el.textContent);
      if (!reachable(el, whole)) problems.push(`cut: "${whole}"`);
    }
    // A short label (one word, or a run of CJK characters) that breaks over lines has too little room.
    if (el.matches("button, [role=tab], button *, [role=tab] *") && !/\s/.test(own) && own.length <= 12) {
      const lines = [];
      for (const node of el.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (r.width > 0 && !lines.some((top) => Math.abs(top - r.top) < r.height / 2)) lines.push(r.top);
        }
      }
      if (lines.length > 1) problems.push(`label broken over lines: "${own}"`);
    }
  }

  // A placeholder is cut when, set as text in the field's font and width, it needs more room than the field's inside.
  const probe = document.createElement("div");
  document.body.append(probe);
  for (const field of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (!field.placeholder || field.value || !shown(field)) continue;
    const style = getComputedStyle(field);
    const width = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const height = field.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    const wraps = field.tagName === "TEXTAREA";
    Object.assign(probe.style, {
      position: "fixed",
      left: "0",
      top: "0",
      visibility: "hidden",
      width: wraps ? `${width}px` : "auto",
      whiteSpace: wraps ? "pre-wrap" : "pre",
      overflowWrap: "break-word",
      font: style.font,
      letterSpacing: style.letterSpacing,
      lineHeight: style.lineHeight,
    });
    probe.textContent = field.placeholder;
    const cut = wraps ? probe.scrollHeight > height + 1 : probe.scrollWidth > width + 1;
    if (cut) problems.push(`placeholder cut: "${field.placeholder}"`);
  }
  probe.remove();

  // A dialog's last row of buttons lies inside the window, unless it is part of a body that scrolls inside the
  // dialog (the dialog's own buttons stay out of that body, so that they stay in view).
  const scrolls = (e) => ["auto", "scroll"].includes(getComputedStyle(e).overflowY);
  for (const dialog of document.querySelectorAll('[role="dialog"]')) {
    if (!shown(dialog)) continue;
    const last = [...dialog.querySelectorAll("button")].filter(shown).at(-1);
    if (!last) continue;
    let inBody = false;
    for (let e = last.parentElement; e && e !== dialog; e = e.parentElement) inBody ||= scrolls(e);
    if (inBody) continue;
    for (const button of last.parentElement.querySelectorAll("button")) {
      const r = button.getBoundingClientRect();
      if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) {
        problems.push(`dialog button outside the window: "${squash(button.textContent) || button.getAttribute("aria-label")}"`);
      }
    }
  }
  // The window's engine draws a `title` as a tip of its own that outlives its element: the page's tooltip or an
  // accessible name carries such texts.
  for (const el of document.querySelectorAll("[title]"))
    problems.push(`title: "${el.getAttribute("title")}" on <${el.tagName.toLowerCase()}>`);
  return problems;
}

for (const [lang, locale] of Object.entries(kLanguages)) {
  test(`${lang}: every screen and dialog fits its text at 1024x700`, async (t) => {
    const page = await newPage(suite.browser, t, { viewport: { width: 1024, height: 700 }, locale });
    const found = [];
    const loading = loadingTexts(lang);
    const check = async (screen) => {
      await page.waitForFunction(
        (texts) => ![...document.body.querySelectorAll("*")].some((e) => e.children.length === 0 && texts.includes(e.textContent.trim())),
        loading,
      );
      for (const problem of await page.evaluate(findProblems)) found.push(`${lang} · ${screen} · ${problem}`);
      if (shots) await page.screenshot({ path: path.join(shots, `overflow-${lang}-${screen.replace(/\W+/g, "-")}.png`) });
    };
    const go = async (hash, ready) => {
      await page.evaluate((h) => (location.hash = h), hash);
      await ready().waitFor();
    };
    const tr = (file, key) => text(lang, file, key);
    const main = page.locator("main");

    // A newer version is out, so that the update notice shows over every screen.
    await page.route("**/api/v1/config/update", (route) =>
      route.fulfill({
        json: { update_available: true, latest_version: "12.34.5", current_version: "12.34.4", url: "https://example.com/download" },
      }),
    );
    await page.goto(`${suite.server.base}/#/home`);
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
    await page.locator('[data-track-label="Open thread"]').first().click();
    await page.getByRole("complementary").getByText("Friday looks free.").waitFor();
    await page.locator('[data-track-label="Update download"]').waitFor();
    await check("Hub with a thread");
    // The notice leaves the message box free to type in.
    const covered = await page.evaluate(() => {
      const notice = document.querySelector('[data-track-label="Update download"]').parentElement.getBoundingClientRect();
      const box = document.querySelector("main form textarea").getBoundingClientRect();
      const across = Math.max(0, Math.min(notice.right, box.right) - Math.max(notice.left, box.left));
      const down = Math.max(0, Math.min(notice.bottom, box.bottom) - Math.max(notice.top, box.top));
      return across * down;
    });
    if (covered > 0) found.push(`${lang} · Hub · the update notice covers the message box`);
    await page.locator("main form textarea").first().fill("@");
    await page.getByRole("listbox").waitFor();
    await check("mention list");
    await page.locator("main form textarea").first().fill("");

    await go("/tasks", () => main.getByText("Weekly summary of the sales figures for every region"));
    await check("Tasks");
    for (const tab of ["run", "property", "plan"]) {
      await go(`/tasks/${taskId}/${tab}`, () => main.getByRole("tabpanel"));
      await check(`task ${tab}`);
    }
    await go("/tasks", () => main.getByRole("button", { name: tr("tasks", "list.add") }));
    await main.getByRole("button", { name: tr("tasks", "list.add") }).click();
    await main.getByRole("button", { name: tr("tasks", "form.create") }).waitFor();
    await check("new task");

    await go("/tools", () => main.getByRole("tabpanel"));
    await check("Tools");
    await go("/skills", () => main.getByRole("heading").first());
    await check("Skills");
    await main.locator('[data-track-label="Skill new"]').click();
    const skill = page.getByRole("dialog");
    await skill.waitFor();
    await check("new skill");
    await skill.getByRole("button", { name: tr("common", "cancel"), exact: true }).click();
    await skill.waitFor({ state: "detached" });
    await go("/profile", () => main.locator('[data-track-label="Profile picture"]'));
    await check("Profile");
    await main.locator('[data-track-label="Profile picture"]').click();
    const picker = page.getByRole("dialog");
    await picker.waitFor();
    await check("avatar picker");
    await picker.getByRole("button", { name: tr("avatars", "picker.cancel"), exact: true }).click();
    await picker.waitFor({ state: "detached" });

    for (const tab of ["ai-providers", "connections", "system"]) {
      await go(`/settings/${tab}`, () => main.getByRole("tabpanel"));
      await check(`Settings ${tab}`);
    }

    const panel = page.getByRole("dialog");
    for (const tab of ["property", "tools", "skills", "instructions", "mcp"]) {
      await go(`/home?settings=${tab}&agent=${kAgent}`, () => panel.getByRole("tabpanel").first());
      await check(`agent ${tab}`);
    }
    await go(`/home?settings=tools&agent=${kAgent}`, () => panel.getByRole("tabpanel").first());
    const library = panel.getByRole("tablist", { name: tr("agents.tools", "library") });
    await panel.getByRole("tab", { name: tr("agents.tools", "library") }).click();
    for (let i = 0; i < (await library.getByRole("tab").count()); ++i) {
      const tab = library.getByRole("tab").nth(i);
      const name = await tab.textContent();
      await tab.click();
      await panel.getByRole("tabpanel", { name, exact: true }).waitFor();
      await check(`tool library ${i + 1}`);
    }
    await panel.getByRole("tab", { name: tr("agents.tools", "installed") }).click();
    const editors = [
      ["local program", "Edit local program"],
      ["container program", "Edit container program"],
      ["PostgreSQL", "Edit postgres"],
      ["folder", "Edit folder"],
      ["site", "Edit site website"],
    ];
    for (const [name, track] of editors) {
      await panel.locator(`[data-track-label="${track}"]`).click();
      // The editor opens over the settings panel.
      const editor = page.getByRole("dialog").nth(1);
      await editor.waitFor();
      await check(`${name} editor`);
      await editor.getByRole("button", { name: tr("common", "cancel"), exact: true }).click();
      await editor.waitFor({ state: "detached" });
    }

    assert.deepEqual(found, []);
  });
}
