import { describe, expect, it } from "vitest";
import type { Trigger } from "../../api/tasks";
import { i18n, initLanguage, loadLanguages } from "../../i18n";
import { kLanguages } from "../../i18n/languages";
import { momentText } from "../../i18n/dates";
import { editorState, missingPart, readClock, scheduleKind, scheduleSummary, triggerOf } from "./schedule";

initLanguage();
loadLanguages(kLanguages.map((l) => l.code));

describe("the editor's state", () => {
  it("takes defaults for what the trigger lacks and reads a stored time back as local", () => {
    expect(editorState(undefined)).toEqual({
      kind: "manual",
      local: "",
      repeat: "daily",
      every: "30",
      time: "09:00",
      days: [1, 2, 3, 4, 5],
    });
    expect(editorState({ type: "recurring", repeat: "hours" }).every).toBe("1");
    const at = new Date(2030, 0, 2, 3, 4).toISOString().replace("Z", "+00:00");
    expect(editorState({ type: "once", at }).local).toBe("2030-01-02T03:04");
    expect(editorState({ type: "once", at: "soon" }).local).toBe("");
    expect(triggerOf({ ...editorState(null), kind: "once", local: "not a date" })).toEqual({ type: "once", at: "" });
  });

  it("names the kind of any trigger", () => {
    const cases: [Trigger | null, string][] = [
      [null, "manual"],
      [{}, "manual"],
      [{ type: "yearly" }, "manual"],
      [{ type: "once" }, "once"],
      [{ type: "recurring" }, "recurring"],
    ];
    for (const [trigger, kind] of cases) expect(scheduleKind(trigger), JSON.stringify(trigger)).toBe(kind);
  });
});

describe("a typed time of day", () => {
  it.each([
    ["1517", "15:17"],
    ["15:17", "15:17"],
    [" 15.17 ", "15:17"],
    ["15h17", "15:17"],
    ["15 h 17", "15:17"],
    ["15h", "15:00"],
    ["915", "09:15"],
    ["0905", "09:05"],
    ["9", "09:00"],
    ["0", "00:00"],
    ["23:59", "23:59"],
    ["3:05 pm", "15:05"],
    ["3:05PM", "15:05"],
    ["3pm", "15:00"],
    ["3 p.m.", "15:00"],
    ["12 am", "00:00"],
    ["12:30 pm", "12:30"],
    ["11a", "11:00"],
    ["１５：１７", "15:17"],
  ])("reads %j as %s", (typed, want) => {
    expect(readClock(typed)).toBe(want);
  });

  it.each(["", "24:00", "15:60", "15:7", "15:", "13 pm", "0 am", "12345", "noon", "15:17:00", "-1"])("refuses %j", (typed) => {
    expect(readClock(typed)).toBeUndefined();
  });

  it("sends a time it cannot read as none, which the editor names before saving", () => {
    const state = { ...editorState(null), kind: "recurring" as const, time: "25:00" };
    const trigger = triggerOf(state);
    expect(trigger).toEqual({ type: "recurring", repeat: "daily", time: "" });
    expect(missingPart(trigger)).toBe("tasks.schedule.badClock");
    expect(missingPart(triggerOf({ ...state, time: "1517" }))).toBeUndefined();
    expect(missingPart({ type: "recurring", repeat: "hours", every: 2 })).toBeUndefined();
  });
});

describe("the schedule summary", () => {
  const weekly = { type: "recurring", repeat: "weekly", time: "09:00", days: [1, 7] };
  const cases: [string, Trigger | null, string][] = [
    ["en", null, "When you press Start"],
    ["en", { type: "recurring", repeat: "hours", every: 1 }, "Every hour"],
    ["en", { type: "recurring", repeat: "hours", every: 3 }, "Every 3 hours"],
    ["en", { type: "recurring", repeat: "minutes", every: 2 }, "Every 2 minutes"],
    ["en", { type: "recurring", repeat: "minutes", every: 1 }, "Every 1 minute"],
    ["en", { type: "recurring", repeat: "minutes" }, "Every 0 minutes"],
    ["en", { type: "recurring", repeat: "daily", time: "07:30" }, "Every day at 7:30 AM"],
    ["en", weekly, "Every Mon, Sun at 9:00 AM"],
    ["en", { ...weekly, days: [] }, "Every  at 9:00 AM"],
    ["en", { type: "once", at: "" }, "Once, at "],
    ["en", { type: "once", at: "tomorrow" }, "Once, at tomorrow"],
    ["fr", weekly, "Chaque lun., dim. à 9:00"],
    ["fr", { type: "recurring", repeat: "hours", every: 1 }, "Toutes les heures"],
    ["fr", { type: "recurring", repeat: "minutes", every: 30 }, "Toutes les 30 minutes"],
    ["fr", { type: "recurring", repeat: "hours", every: 2 }, "Toutes les 2 heures"],
    ["ja", { type: "recurring", repeat: "hours", every: 1 }, "1 時間ごと"],
    ["ja", weekly, "毎週 月, 日 の 9:00"],
    ["zh-CN", { type: "recurring", repeat: "minutes", every: 5 }, "每 5 分钟"],
    ["zh-CN", weekly, "每周一, 周日 9:00"],
    ["zh-TW", { type: "recurring", repeat: "hours", every: 4 }, "每 4 小時"],
    ["zh-TW", weekly, "每週一, 週日 上午9:00"],
  ];
  it.each(cases)("in %s of %j reads %j", (language, trigger, want) => {
    expect(scheduleSummary(i18n.getFixedT(language), trigger, language)).toBe(want);
  });

  it("shows a once time as the page shows a moment, in its language", () => {
    const at = "2030-05-06T07:08:00.000Z";
    expect(scheduleSummary(i18n.getFixedT("fr"), { type: "once", at }, "fr")).toBe(`Une fois, le ${momentText(new Date(at), "fr")}`);
  });
});
