import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Trigger } from "../../api/tasks";
import { i18n, initLanguage } from "../../i18n";
import { ScheduleEditor, editorState, scheduleKind, scheduleSummary, triggerOf } from "./ScheduleEditor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

let root: Root | undefined;
let box: HTMLElement;
beforeEach(() => {
  box = document.createElement("div");
  document.body.append(box);
});
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  box.remove();
  void i18n.changeLanguage("en");
});

function editor(trigger: Trigger | null) {
  const emitted: Trigger[] = [];
  root = createRoot(box);
  act(() => root!.render(<ScheduleEditor trigger={trigger} onChange={(next) => emitted.push(next)} />));
  const byName = (name: string) => {
    const found = [...box.querySelectorAll<HTMLElement>("button, input, select")].find(
      (el) => el.getAttribute("aria-label") === name || el.textContent?.trim() === name,
    );
    if (!found) throw new Error(`no control named ${name}`);
    return found;
  };
  const click = (name: string) => act(() => byName(name).click());
  // React tracks a field's value itself: set it through the prototype's setter so that the change is seen.
  const type = (name: string, value: string) =>
    act(() => {
      const el = byName(name) as HTMLInputElement | HTMLSelectElement;
      const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
      el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
    });
  return { emitted, click, type, byName, last: () => emitted.at(-1) };
}

describe("the schedule editor", () => {
  it("emits a complete trigger after each change", () => {
    const e = editor({ type: "manual" });
    expect(e.byName("Manual").getAttribute("aria-checked")).toBe("true");
    e.click("Recurring");
    expect(e.last()).toEqual({ type: "recurring", repeat: "daily", time: "09:00" });
    e.type("Repeat", "minutes");
    expect(e.last()).toEqual({ type: "recurring", repeat: "minutes", every: 30 });
    e.type("every", "45");
    expect(e.last()).toEqual({ type: "recurring", repeat: "minutes", every: 45 });
    e.type("Repeat", "hours");
    expect(e.last()).toEqual({ type: "recurring", repeat: "hours", every: 1 });
    e.type("Repeat", "weekly");
    expect(e.last()).toEqual({ type: "recurring", repeat: "weekly", time: "09:00", days: [1, 2, 3, 4, 5] });
    e.click("Manual");
    expect(e.last()).toEqual({ type: "manual" });
  });

  it("keeps the chosen weekdays in ascending order", () => {
    const e = editor({ type: "recurring", repeat: "weekly", time: "09:00", days: [] });
    e.click("Sun");
    e.click("Mon");
    expect(e.last()).toEqual({ type: "recurring", repeat: "weekly", time: "09:00", days: [1, 7] });
    expect(e.byName("Mon").getAttribute("aria-pressed")).toBe("true");
    e.click("Sun");
    expect(e.last()).toMatchObject({ days: [1] });
  });

  it("sends a once time as UTC with milliseconds, and an empty one as \"\"", () => {
    const e = editor(null);
    e.click("Timer");
    expect(e.last()).toEqual({ type: "once", at: "" });
    e.type("Date and time", "2031-03-04T05:06");
    expect(e.last()).toEqual({ type: "once", at: new Date(2031, 2, 4, 5, 6).toISOString() });
    expect((e.last() as { at: string }).at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:00\.000Z$/);
  });

  it("shows every control disabled when told", () => {
    root = createRoot(box);
    act(() => root!.render(<ScheduleEditor trigger={{ type: "recurring", repeat: "weekly" }} onChange={() => undefined} disabled />));
    const controls = [...box.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input, select")];
    expect(controls.length).toBeGreaterThan(10);
    expect(controls.filter((c) => !c.disabled)).toEqual([]);
  });
});

describe("the editor's state", () => {
  it("takes defaults for what the trigger lacks and reads a stored time back as local", () => {
    expect(editorState(undefined)).toEqual({ kind: "manual", local: "", repeat: "daily", every: "30", time: "09:00", days: [1, 2, 3, 4, 5] });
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

describe("the schedule summary", () => {
  const weekly = { type: "recurring", repeat: "weekly", time: "09:00", days: [1, 7] };
  const cases: [string, Trigger | null, string][] = [
    ["en", null, "When you press Start"],
    ["en", { type: "recurring", repeat: "hours", every: 1 }, "Every hour"],
    ["en", { type: "recurring", repeat: "hours", every: 3 }, "Every 3 hours"],
    ["en", { type: "recurring", repeat: "minutes", every: 2 }, "Every 2 minutes"],
    ["en", { type: "recurring", repeat: "minutes", every: 1 }, "Every 1 minute"],
    ["en", { type: "recurring", repeat: "minutes" }, "Every 0 minutes"],
    ["en", { type: "recurring", repeat: "daily", time: "07:30" }, "Every day at 07:30"],
    ["en", weekly, "Every Mon, Sun at 09:00"],
    ["en", { ...weekly, days: [] }, "Every  at 09:00"],
    ["en", { type: "once", at: "" }, "Once, at "],
    ["en", { type: "once", at: "tomorrow" }, "Once, at tomorrow"],
    ["fr", weekly, "Chaque lun., dim. à 09:00"],
    ["fr", { type: "recurring", repeat: "hours", every: 1 }, "Toutes les heures"],
    ["fr", { type: "recurring", repeat: "minutes", every: 30 }, "Toutes les 30 minutes"],
    ["fr", { type: "recurring", repeat: "hours", every: 2 }, "Toutes les 2 heures"],
    ["ja", { type: "recurring", repeat: "hours", every: 1 }, "1 時間ごと"],
    ["ja", weekly, "毎週 月, 日 の 09:00"],
    ["zh-CN", { type: "recurring", repeat: "minutes", every: 5 }, "每 5 分钟"],
    ["zh-CN", weekly, "每周一, 周日 09:00"],
    ["zh-TW", { type: "recurring", repeat: "hours", every: 4 }, "每 4 小時"],
    ["zh-TW", weekly, "每週一, 週日 09:00"],
  ];
  it.each(cases)("in %s of %j reads %j", (language, trigger, want) => {
    expect(scheduleSummary(i18n.getFixedT(language), trigger, language)).toBe(want);
  });

  it("shows a once time in the computer's own format", () => {
    const at = "2030-05-06T07:08:00.000Z";
    expect(scheduleSummary(i18n.getFixedT("en"), { type: "once", at }, "en")).toBe(`Once, at ${new Date(at).toLocaleString()}`);
  });
});
