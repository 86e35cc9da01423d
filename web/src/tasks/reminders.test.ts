import { describe, expect, it } from "vitest";
import type { Reminder } from "../api/tasks";
import { dueText, kRemindersPollMs, pollReminders } from "./reminders";

// A clock the test moves by hand, with one interval at most.
function manualTimer() {
  let tick: (() => void) | undefined;
  let period = 0;
  return {
    setInterval: (run: () => void, ms: number) => ((tick = run), (period = ms), "handle"),
    clearInterval: (handle: unknown) => handle === "handle" && (tick = undefined),
    tick: () => tick?.(),
    period: () => period,
    running: () => tick !== undefined,
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("reminders poll", () => {
  it("reads at once and every 15 s, keeps the last list when a read fails, and shows nothing after it stops", async () => {
    const timer = manualTimer();
    const answers: (Reminder[] | Error)[] = [[], new Error("offline"), [{ id: "r1", text: "Call Ann", due_at: "2026-12-15T09:00:00Z" }]];
    const shown: Reminder[][] = [];
    let reads = 0;
    const get = async () => {
      const answer = answers[reads++];
      if (answer instanceof Error) throw answer;
      return answer;
    };
    const stop = pollReminders({ show: (r) => shown.push(r), get, ...timer });
    await flush();
    expect([reads, shown, timer.period()]).toEqual([1, [[]], kRemindersPollMs]);
    timer.tick();
    await flush();
    expect([reads, shown.length]).toEqual([2, 1]);
    timer.tick();
    stop();
    await flush();
    expect([reads, shown.length, timer.running()]).toEqual([3, 1, false]);
  });

  it("starts no second read while one is under way", async () => {
    const timer = manualTimer();
    let reads = 0;
    let answer: (r: Reminder[]) => void = () => undefined;
    const get = () => (reads++, new Promise<Reminder[]>((resolve) => (answer = resolve)));
    const stop = pollReminders({ show: () => undefined, get, ...timer });
    timer.tick();
    expect(reads).toBe(1);
    answer([]);
    await flush();
    timer.tick();
    expect(reads).toBe(2);
    stop();
  });

  it("shows a due time in the page language, and an unreadable one as it is", () => {
    const zone = process.env.TZ;
    process.env.TZ = "UTC";
    expect(dueText("2026-12-15T09:05:00+00:00", "en", new Date(2026, 0, 1))).toMatch(/^Tue, Dec 15,? 9:05\sAM$/);
    expect(dueText("2026-12-15T09:05:00Z", "fr", new Date(2026, 0, 1))).toMatch(/^mar\. 15 déc\.,? 9:05$/);
    expect(dueText("next week", "en")).toBe("next week");
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
});
