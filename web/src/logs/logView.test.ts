import { describe, expect, it } from "vitest";
import type { FollowAnswer, LogLine } from "../api/follows";
import { atBottom, filterLines, kMaxLines, kStartView, reduceLog } from "./logView";

const line = (seq: number, text = `line ${seq}`): LogLine => ({ seq, stream: "stdout", text });
const answer = (fields: Partial<FollowAnswer>): FollowAnswer => ({ state: "following", next: 0, ...fields });

describe("log view", () => {
  it("keeps the last 5000 lines, oldest dropped first, across answers", () => {
    let view = kStartView;
    for (let start = 1; start <= 6000; start += 1500) {
      const lines = Array.from({ length: 1500 }, (_, i) => line(start + i));
      view = reduceLog(view, { type: "answer", answer: answer({ lines, next: start + 1499 }) });
    }
    expect(view.lines).toHaveLength(kMaxLines);
    expect(view.lines[0].seq).toBe(1001);
    expect(view.lines.at(-1)?.seq).toBe(6000);
  });

  it("takes name, state and error from each answer; an absent error clears the shown one", () => {
    let view = reduceLog(kStartView, { type: "failed", message: "HTTP 500: busy" });
    expect(view).toMatchObject({ state: "loading", error: "HTTP 500: busy" });
    view = reduceLog(view, { type: "answer", answer: answer({ name: "web", lines: [line(1)] }) });
    expect(view).toMatchObject({ name: "web", state: "following", error: undefined });
    view = reduceLog(view, { type: "answer", answer: answer({ state: "failed", error: "Docker went away." }) });
    expect(view).toMatchObject({ name: "web", state: "failed", error: "Docker went away." });
    view = reduceLog(view, { type: "clear" });
    expect(view.lines).toEqual([]);
    expect(reduceLog(view, { type: "gone" }).state).toBe("gone");
  });

  it("filters on trimmed text in any case", () => {
    const lines = [line(1, "Server READY"), line(2, "get /health"), line(3, "")];
    const cases: [string, number[]][] = [
      ["", [1, 2, 3]],
      ["  ", [1, 2, 3]],
      ["ready", [1]],
      ["GET", [2]],
      [" /HEALTH ", [2]],
      ["nothing", []],
    ];
    for (const [filter, want] of cases)
      expect(
        filterLines(lines, filter).map((l) => l.seq),
        filter,
      ).toEqual(want);
  });

  it("counts as at the bottom only within 24 pixels of the end", () => {
    const area = (scrollTop: number) => ({ scrollHeight: 1000, clientHeight: 400, scrollTop });
    expect(atBottom(area(600))).toBe(true);
    expect(atBottom(area(577))).toBe(true);
    expect(atBottom(area(576))).toBe(false);
    expect(atBottom(area(570))).toBe(false);
  });
});
