import { describe, expect, it } from "vitest";
import { NotFoundError } from "../api/client";
import type { FollowAnswer } from "../api/follows";
import { FollowPoller, kPollGapMs } from "./followPoller";
import type { LogEvent } from "./logView";

// A poller over scripted answers whose timers run only when the test says so.
function harness() {
  const asked: number[] = [];
  const events: LogEvent["type"][] = [];
  const replies: ((after: number) => Promise<FollowAnswer>)[] = [];
  let timer: { run: () => void; ms: number } | undefined;
  const poller = new FollowPoller({
    get: (after) => {
      asked.push(after);
      const reply = replies.shift();
      return reply ? reply(after) : new Promise<FollowAnswer>(() => undefined);
    },
    emit: (event) => events.push(event.type),
    setTimeout: (run, ms) => (timer = { run, ms }),
    clearTimeout: () => (timer = undefined),
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const fire = async () => {
    const due = timer;
    timer = undefined;
    expect(due?.ms).toBe(kPollGapMs);
    due?.run();
    await settle();
  };
  return { poller, asked, events, replies, settle, fire, pending: () => timer !== undefined };
}

const live = (next: number): FollowAnswer => ({ state: "following", next, lines: [] });

describe("follow poller", () => {
  it("asks after the last `next`, a second after each answer, and goes on after a failure", async () => {
    const h = harness();
    h.replies.push(
      async () => live(3),
      async () => Promise.reject(new Error("HTTP 500: busy")),
      async () => live(7),
      async () => ({ state: "ended", next: 7, lines: [] }),
    );
    h.poller.now();
    await h.settle();
    await h.fire();
    await h.fire();
    await h.fire();
    expect(h.asked).toEqual([0, 3, 3, 7]);
    expect(h.events).toEqual(["answer", "failed", "answer", "answer"]);
    expect(h.pending()).toBe(false);
    h.poller.now();
    expect(h.asked).toHaveLength(4);
  });

  it("stops for good on a follow the backend no longer holds", async () => {
    const h = harness();
    h.replies.push(async () => Promise.reject(new NotFoundError("No log is being followed as 'x'.")));
    h.poller.now();
    await h.settle();
    expect(h.events).toEqual(["gone"]);
    expect(h.pending()).toBe(false);
  });

  it("never runs two requests at once: a poll asked for meanwhile follows the answer at once", async () => {
    const h = harness();
    let answer!: (a: FollowAnswer) => void;
    h.replies.push(
      () => new Promise((resolve) => (answer = resolve)),
      async () => ({ state: "stopped", next: 2 }),
    );
    h.poller.now();
    h.poller.now();
    expect(h.asked).toEqual([0]);
    answer(live(2));
    await h.settle();
    expect(h.asked).toEqual([0, 2]);
    expect(h.events).toEqual(["answer", "answer"]);
    expect(h.pending()).toBe(false);
  });
});
