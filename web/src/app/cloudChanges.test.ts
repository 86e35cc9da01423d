import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kAppChanged } from "../platform/constants";
import { cloudChangeBatcher } from "./cloudChanges";

describe("cloud change batching", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("raises one app-changed event for a burst, after 250 ms of quiet", () => {
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(kAppChanged, listener);
    const batcher = cloudChangeBatcher();
    for (let i = 0; i < 5; i++) {
      batcher.take([{ kind: "task", item_id: `t${i}` }]);
      vi.advanceTimersByTime(50);
    }
    expect(seen).toHaveLength(0);
    vi.advanceTimersByTime(199);
    expect(seen).toHaveLength(0);
    vi.advanceTimersByTime(1);
    window.removeEventListener(kAppChanged, listener);
    expect(seen).toHaveLength(1);
    expect(seen[0]).toEqual({ remote: true, changes: [0, 1, 2, 3, 4].map((i) => ({ kind: "task", item_id: `t${i}` })) });
  });

  it("an empty emission makes the batch mean everything, then starts afresh", () => {
    const raised: unknown[][] = [];
    const batcher = cloudChangeBatcher((changes) => raised.push(changes));
    batcher.take([{ kind: "task", item_id: "a" }]);
    batcher.take([]);
    vi.advanceTimersByTime(250);
    batcher.take([{ kind: "agent", item_id: "b" }]);
    vi.advanceTimersByTime(250);
    expect(raised).toEqual([[], [{ kind: "agent", item_id: "b" }]]);
  });
});
