import { describe, expect, it } from "vitest";
import { syncLine } from "../skills/library";
import { dueText } from "../tasks/reminders";
import { scheduleSummary } from "../tasks/schedule/schedule";
import { runTime } from "../tasks/taskDetail";
import { i18n, initLanguage, loadLanguages } from "./index";
import { clockText, momentText, timeOfDay } from "./dates";

initLanguage();

describe("dates and times", () => {
  const now = new Date(2026, 11, 16, 12, 0);
  const evening = new Date(2026, 11, 17, 20, 22);
  const kTimes: Record<string, string> = { en: "8:22 PM", fr: "20:22", ja: "20:22", "zh-CN": "20:22", "zh-TW": "下午8:22" };

  it.each(Object.entries(kTimes))("in %s, every screen writes a time of day as the chat does (%s)", async (language, time) => {
    await loadLanguages([language]);
    const t = i18n.getFixedT(language);
    expect(timeOfDay(evening, language)).toBe(time);
    expect(clockText("20:22", language)).toBe(time);
    expect(scheduleSummary(t, { type: "recurring", repeat: "daily", time: "20:22" }, language)).toContain(time);
    expect(syncLine({ status: "synced", at: evening.toISOString() }, language)).toMatchObject({ time });
    for (const moment of [
      runTime(evening.toISOString(), language),
      dueText(evening.toISOString(), language, now),
      scheduleSummary(t, { type: "once", at: evening.toISOString() }, language),
    ]) {
      expect(moment).toContain(momentText(evening, language, now));
      expect(moment).toContain(time);
    }
  });

  it("names the year only when it is not the current one, and keeps texts that are no time", () => {
    expect(momentText(evening, "en", now)).toBe("Thu, Dec 17 8:22 PM");
    expect(momentText(evening, "fr", new Date(2025, 0, 1))).toMatch(/^jeu\. 17 déc\. 2026 20:22$/);
    expect(["24:00", "7:5", "soon"].map((c) => clockText(c, "en"))).toEqual(["24:00", "7:5", "soon"]);
  });
});
