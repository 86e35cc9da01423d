import { describe, expect, it } from "vitest";
import type { DueReminder } from "../api/home";
import { pollOnce } from "./reminders";
import type { PageMessage } from "./transcript";

function deps(due: DueReminder[], delivered: Record<string, boolean | Error>, hubShown = false) {
  const put: PageMessage[][] = [];
  const taken: PageMessage[][] = [];
  const notified: string[] = [];
  let forgotten = false;
  return {
    put,
    taken,
    notified,
    forgotten: () => forgotten,
    deps: {
      text: (r: DueReminder) => `⏰ Reminder: ${r.text}`,
      notify: (r: DueReminder) => notified.push(r.text),
      getDue: async () => due,
      markDelivered: async (id: DueReminder["id"]) => {
        const answer = delivered[String(id)];
        if (answer instanceof Error) throw answer;
        return answer;
      },
      toHub: (messages: PageMessage[]) => hubShown && taken.push(messages) > 0,
      getHub: async () => [{ role: "user", content: "earlier" } as PageMessage],
      putHub: async (messages: PageMessage[]) => put.push(messages),
      forgetHub: () => (forgotten = true),
      now: () => "2026-12-14T09:00:00.000Z",
    },
  };
}

describe("the reminder poll", () => {
  it("posts the delivered reminders with one time, also when a later claim fails", async () => {
    const due = [
      { id: 1, text: "tea" },
      { id: 2, text: "taken elsewhere" },
      { id: 3, text: "walk" },
      { id: 4, text: "after the failure" },
    ];
    const h = deps(due, { 1: true, 2: false, 3: true, 4: new Error("HTTP 502: x") });
    await pollOnce(h.deps);
    expect(h.put).toHaveLength(1);
    expect(h.put[0].map((m) => m.content)).toEqual(["earlier", "⏰ Reminder: tea", "⏰ Reminder: walk"]);
    expect(new Set(h.put[0].slice(1).map((m) => m.ts))).toEqual(new Set(["2026-12-14T09:00:00.000Z"]));
    expect(h.forgotten()).toBe(true);
    expect(h.notified).toEqual(["tea", "walk"]);
  });

  it("hands the messages to a shown Hub, and does nothing when none was delivered", async () => {
    const shown = deps([{ id: 1, text: "tea" }], { 1: true }, true);
    await pollOnce(shown.deps);
    expect([shown.taken.length, shown.put.length, shown.forgotten()]).toEqual([1, 0, false]);
    const none = deps([{ id: 1, text: "tea" }], { 1: false });
    await pollOnce(none.deps);
    expect([none.put.length, none.notified.length]).toEqual([0, 0]);
  });
});
