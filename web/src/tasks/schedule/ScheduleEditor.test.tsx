import { act } from "react";
import { describe, expect, it } from "vitest";
import type { Trigger } from "../../api/tasks";
import { mount, setUpMounting } from "../../testing/mount";
import { ScheduleEditor } from "./ScheduleEditor";

setUpMounting();

async function editor(trigger: Trigger | null) {
  const emitted: Trigger[] = [];
  const box = (await mount(<ScheduleEditor trigger={trigger} onChange={(next) => emitted.push(next)} />)).host;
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
  it("emits a complete trigger after each change", async () => {
    const e = await editor({ type: "manual" });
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

  it("keeps the chosen weekdays in ascending order", async () => {
    const e = await editor({ type: "recurring", repeat: "weekly", time: "09:00", days: [] });
    e.click("Sun");
    e.click("Mon");
    expect(e.last()).toEqual({ type: "recurring", repeat: "weekly", time: "09:00", days: [1, 7] });
    expect(e.byName("Mon").getAttribute("aria-pressed")).toBe("true");
    e.click("Sun");
    expect(e.last()).toMatchObject({ days: [1] });
  });

  it('sends a once time as UTC with milliseconds, and an empty one as ""', async () => {
    const e = await editor(null);
    e.click("Timer");
    expect(e.last()).toEqual({ type: "once", at: "" });
    e.type("Date and time", "2031-03-04T05:06");
    expect(e.last()).toEqual({ type: "once", at: new Date(2031, 2, 4, 5, 6).toISOString() });
    expect((e.last() as { at: string }).at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:00\.000Z$/);
  });

  it("shows a problem only while its own kind is chosen", async () => {
    const problem = { kind: "recurring" as const, text: "Choose at least one day of the week." };
    const box = (
      await mount(<ScheduleEditor trigger={{ type: "recurring", repeat: "weekly" }} onChange={() => undefined} problem={problem} />)
    ).host;
    const alert = () => box.querySelector("[role=alert]")?.textContent;
    expect(alert()).toBe(problem.text);
    const kind = (name: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === name)!;
    act(() => kind("Timer").click());
    expect(alert()).toBeUndefined();
    act(() => kind("Manual").click());
    expect(alert()).toBeUndefined();
  });

  it("is one stop in the tab order whose arrow keys move between the kinds and choose them", async () => {
    const e = await editor({ type: "manual" });
    const kinds = ["Manual", "Timer", "Recurring"].map(e.byName);
    expect(kinds.map((k) => k.tabIndex)).toEqual([0, -1, -1]);
    const press = (key: string) =>
      act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
    act(() => kinds[0].focus());
    press("ArrowRight");
    expect([document.activeElement, e.last()]).toEqual([kinds[1], { type: "once", at: "" }]);
    expect(kinds.map((k) => k.tabIndex)).toEqual([-1, 0, -1]);
    press("ArrowDown");
    press("ArrowDown");
    expect(document.activeElement).toBe(kinds[0]);
    expect(e.last()).toEqual({ type: "manual" });
    press("ArrowLeft");
    expect([document.activeElement, kinds[2].getAttribute("aria-checked")]).toEqual([kinds[2], "true"]);
    press("Home");
    expect(document.activeElement).toBe(kinds[0]);
  });

  it("reads the time of day as typed, and names one it cannot read once the field is left", async () => {
    const e = await editor({ type: "recurring", repeat: "daily", time: "09:00" });
    const field = e.byName("Time of day") as HTMLInputElement;
    expect(field.value).toBe("09:00");
    e.type("Time of day", "1517");
    expect(e.last()).toEqual({ type: "recurring", repeat: "daily", time: "15:17" });
    act(() => field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(field.value).toBe("15:17");
    e.type("Time of day", "3:05 pm");
    expect(e.last()).toMatchObject({ time: "15:05" });
    e.type("Time of day", "25:00");
    expect(e.last()).toMatchObject({ time: "" });
    act(() => field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(field.getAttribute("aria-describedby")!)?.textContent).toBe(
      "Type a time of day, such as 15:17 or 3:05 pm.",
    );
    e.type("Time of day", "7");
    expect(field.hasAttribute("aria-invalid")).toBe(false);
  });

  it("shows every control disabled when told", async () => {
    const box = (await mount(<ScheduleEditor trigger={{ type: "recurring", repeat: "weekly" }} onChange={() => undefined} disabled />))
      .host;
    const controls = [...box.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input, select")];
    expect(controls.length).toBeGreaterThan(10);
    expect(controls.filter((c) => !c.disabled)).toEqual([]);
  });
});
