import { describe, expect, it } from "vitest";
import type { DueReminder } from "../api/home";
import { pollOnce } from "./reminders";
import type { PageMessage } from "./transcript";

// Every outside call of a run lands in `calls`, in order; a store call in `failing` throws.
function deps(due: DueReminder[], delivered: Record<string, boolean | Error>, hubShown = false) {
  const put: PageMessage[][] = [];
  const taken: PageMessage[][] = [];
  const notified: string[] = [];
  const calls: string[] = [];
  const failing = new Set<string>();
  let forgotten = false;
  return {
    put,
    taken,
    notified,
    calls,
    failing,
    forgotten: () => forgotten,
    deps: {
      text: (r: DueReminder) => `⏰ Reminder: ${r.text}`,
      notify: (r: DueReminder) => notified.push(r.text),
      getDue: async () => due,
      markDelivered: async (id: DueReminder["id"]) => {
        calls.push(`mark ${id}`);
        const answer = delivered[String(id)];
        if (answer instanceof Error) throw answer;
        return answer;
      },
      toHub: (messages: PageMessage[]) => hubShown && calls.push("take") > 0 && taken.push(messages) > 0,
      getHub: async () => {
        calls.push("get");
        if (failing.has("get")) throw new Error("HTTP 503: busy");
        return [{ role: "user", content: "earlier" } as PageMessage];
      },
      putHub: async (messages: PageMessage[]) => {
        calls.push("put");
        if (failing.has("put")) throw new Error("HTTP 500: disk full");
        put.push(messages);
      },
      forgetHub: () => (forgotten = true),
      now: () => "2026-12-14T09:00:00.000Z",
    },
  };
}

describe("the reminder poll", () => {
  it("stores the due reminders with one time before marking them, and tells of those delivered here", async () => {
    const due = [
      { id: 1, text: "tea" },
      { id: 2, text: "taken elsewhere" },
      { id: 3, text: "refused" },
      { id: 4, text: "walk" },
    ];
    const h = deps(due, { 1: true, 2: false, 3: new Error("HTTP 404: gone"), 4: true });
    await pollOnce(h.deps);
    expect(h.calls).toEqual(["get", "put", "mark 1", "mark 2", "mark 3", "mark 4"]);
    expect(h.put[0].map((m) => m.content)).toEqual([
      "earlier",
      "⏰ Reminder: tea",
      "⏰ Reminder: taken elsewhere",
      "⏰ Reminder: refused",
      "⏰ Reminder: walk",
    ]);
    expect(new Set(h.put[0].slice(1).map((m) => m.ts))).toEqual(new Set(["2026-12-14T09:00:00.000Z"]));
    expect(h.forgotten()).toBe(true);
    expect(h.notified).toEqual(["tea", "walk"]);
  });

  it("marks nothing when storing fails, and the next run stores and marks them", async () => {
    for (const failing of ["get", "put"]) {
      const h = deps([{ id: 1, text: "tea" }], { 1: true });
      h.failing.add(failing);
      await pollOnce(h.deps);
      expect(
        h.calls.filter((c) => c.startsWith("mark")),
        failing,
      ).toEqual([]);
      expect([h.notified, h.forgotten()], failing).toEqual([[], false]);
      h.failing.clear();
      await pollOnce(h.deps);
      expect(
        h.put.map((p) => p.length),
        failing,
      ).toEqual([2]);
      expect(h.calls.slice(-1), failing).toEqual(["mark 1"]);
      expect(h.notified, failing).toEqual(["tea"]);
    }
  });

  it("hands the messages to a shown Hub before marking them, and does nothing when none is due", async () => {
    const shown = deps([{ id: 1, text: "tea" }], { 1: true }, true);
    await pollOnce(shown.deps);
    expect(shown.calls).toEqual(["take", "mark 1"]);
    expect([shown.taken.length, shown.put.length, shown.forgotten()]).toEqual([1, 0, false]);
    const none = deps([], {});
    await pollOnce(none.deps);
    expect([none.calls, none.notified]).toEqual([[], []]);
  });
});
