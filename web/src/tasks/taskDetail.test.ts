import { describe, expect, it } from "vitest";
import type { Task } from "../api/tasks";
import type { PageMessage } from "../chat/transcript";
import { momentText } from "../i18n/dates";
import { i18n, initLanguage, loadLanguages } from "../i18n";
import { blockReason, detailOf, fieldsOf, runDuration, runInstant, runSteps, runTime, withRun } from "./taskDetail";

initLanguage();

const task = (fields: Partial<Task>): Task => ({ id: "t1", name: "daily", ...fields });

describe("a task in the settings form", () => {
  it("becomes a detail that holds only the fields that say something", () => {
    const cases: [Partial<Task>, Record<string, unknown>][] = [
      [{}, { instructions: "" }],
      [{ label: "", prompt: "Do it", chat_model: null, browser_access: true }, { instructions: "Do it" }],
      [
        { label: "Daily", chat_model: "anthropic:claude-opus-5" },
        { instructions: "", label: "Daily", chat_model: "anthropic:claude-opus-5" },
      ],
      [{ browser_access: false }, { instructions: "", browser_access: false }],
      [{ browser_devtools: true }, { instructions: "" }],
      [
        { browser: "edge", browser_devtools: true },
        { instructions: "", browser: "edge", browser_devtools: true },
      ],
      [
        { browser: "edge", browser_devtools: false },
        { instructions: "", browser: "edge" },
      ],
    ];
    for (const [fields, config] of cases) expect(detailOf(task(fields)).config, JSON.stringify(fields)).toEqual(config);
    expect(detailOf(task({ creator: "ann@example.com", updated_at: "2026-01-02T03:04:05" }))).toEqual({
      id: "t1",
      agent_name: "daily",
      config: { instructions: "" },
      creator: "ann@example.com",
      creator_name: "",
      updated_at: "2026-01-02T03:04:05",
    });
    expect(detailOf(task({ creator: null })).creator).toBe("");
  });

  it("saves back every field the route takes and nothing else", () => {
    expect(fieldsOf({ home: "cloud", avatar: "x", skills: ["a"] })).toEqual({
      label: "",
      prompt: "",
      chat_model: "",
      browser_access: true,
      browser: "",
      browser_devtools: false,
    });
    const full = {
      label: "Daily",
      instructions: "  Plan  ",
      chat_model: "p:m",
      browser_access: false,
      browser: "edge",
      browser_devtools: true,
    };
    expect(fieldsOf(full)).toEqual({
      label: "Daily",
      prompt: "  Plan  ",
      chat_model: "p:m",
      browser_access: false,
      browser: "edge",
      browser_devtools: true,
    });
    // A task read into the form and saved unchanged sends what it held.
    const held = task({ label: "L", prompt: "P", chat_model: "p:m", browser_access: false, browser: "chrome", browser_devtools: true });
    expect(fieldsOf(detailOf(held).config)).toEqual({
      label: "L",
      prompt: "P",
      chat_model: "p:m",
      browser_access: false,
      browser: "chrome",
      browser_devtools: true,
    });
  });

  it("cannot start without a plan, then without a model", () => {
    expect(blockReason("  \n", "p:m")).toBe("needsPlan");
    expect(blockReason(undefined, undefined)).toBe("needsPlan");
    expect(blockReason("Plan", "")).toBe("needsModel");
    expect(blockReason("Plan", "p:m")).toBeUndefined();
  });
});

describe("run times", () => {
  it("reads the backend's zone-less times as UTC and others as they say", () => {
    const cases: [string | null, number | undefined][] = [
      ["2026-03-04 05:06:07", Date.UTC(2026, 2, 4, 5, 6, 7)],
      ["2026-03-04T05:06:07", Date.UTC(2026, 2, 4, 5, 6, 7)],
      ["2026-03-04T05:06:07.250", Date.UTC(2026, 2, 4, 5, 6, 7, 250)],
      ["2026-03-04T05:06:07+09:00", Date.UTC(2026, 2, 3, 20, 6, 7)],
      ["2026-03-04T05:06:07.000Z", Date.UTC(2026, 2, 4, 5, 6, 7)],
      ["yesterday", undefined],
      ["2026-03-04", undefined],
      ["", undefined],
      [null, undefined],
    ];
    for (const [text, ms] of cases) expect(runInstant(text)?.getTime(), String(text)).toBe(ms);
  });

  it("shows an unreadable time as it is", () => {
    expect(runTime("soon", "en")).toBe("soon");
    expect(runTime(undefined, "en")).toBe("");
    expect(runTime("2026-03-04 05:06:07", "fr")).toBe(momentText(new Date(Date.UTC(2026, 2, 4, 5, 6, 7)), "fr"));
  });

  it("gives a duration only for two readable times in order, in the page's language", async () => {
    await loadLanguages(["fr", "ja"]);
    const [en, fr, ja] = ["en", "fr", "ja"].map((language) => i18n.getFixedT(language));
    // French puts a no-break space between a number and its unit.
    expect(runDuration(fr, "2026-03-04T05:06:07", "2026-03-04T05:06:07")).toBe("0\u00a0s");
    expect(runDuration(fr, "2026-03-04 05:06:07", "2026-03-04 05:07:22")).toBe("1\u00a0min 15\u00a0s");
    expect(runDuration(ja, "2026-03-04 05:06:07", "2026-03-04 05:07:22")).toBe("1分15秒");
    const cases: [string | null, string | null, string | undefined][] = [
      ["2026-03-04 05:06:07", "2026-03-04 05:07:22", "1m 15s"],
      ["2026-03-04T05:06:07", "2026-03-04T05:06:07", "0s"],
      ["2026-03-04T05:06:07", "2026-03-04T05:06:59.600", "53s"],
      ["2026-03-04T05:06:07", "2026-03-04T05:07:06.600", "1m 0s"],
      ["2026-03-04T05:06:07", "2026-03-04T07:06:08", "120m 1s"],
      ["2026-03-04T05:06:07", null, undefined],
      [null, "2026-03-04T05:06:07", undefined],
      ["2026-03-04T05:06:07", "later", undefined],
      ["2026-03-04T05:06:07", "2026-03-04T05:06:06", undefined],
    ];
    for (const [from, to, shown] of cases) expect(runDuration(en, from, to), `${from} -> ${to}`).toBe(shown);
  });
});

describe("a run's steps", () => {
  it("pairs each call with its tool message, in the order of the calls", () => {
    const messages: PageMessage[] = [
      { role: "user", content: "Plan" },
      {
        role: "assistant",
        content: "",
        tool_calls: [
          { id: "a", name: "open_page", input: {} },
          { id: "b", name: "read_page", input: {} },
        ],
      },
      { role: "tool", content: "opened", tool_call_id: "a" },
      { role: "assistant", content: "Half way.", tool_calls: [{ id: "c", name: "notify", input: {} }] },
      { role: "tool", content: "refused", tool_call_id: "c", is_error: true },
      { role: "assistant", content: "Done." },
    ] as PageMessage[];
    expect(runSteps(messages)).toEqual([
      { id: "a", name: "open_page", result: { content: "opened", is_error: false } },
      { id: "b", name: "read_page" },
      { id: "c", name: "notify", result: { content: "refused", is_error: true } },
    ]);
    expect(
      runSteps([
        { role: "user", content: "Plan" },
        { role: "assistant", content: "Done." },
      ]),
    ).toEqual([]);
    expect(runSteps(null)).toEqual([]);
  });

  it("copies a fresher run into the loaded ones without its messages", () => {
    const runs = [
      { id: "2", status: "running" },
      { id: "1", status: "succeeded" },
    ];
    expect(withRun(runs, { id: "2", status: "stopped", finished_at: "x", messages: [] })).toEqual([
      { id: "2", status: "stopped", finished_at: "x" },
      { id: "1", status: "succeeded" },
    ]);
  });
});
