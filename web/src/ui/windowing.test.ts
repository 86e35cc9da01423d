import { describe, expect, it } from "vitest";
import { aroundFocus, drawnIndices } from "./windowing";

describe("the items a windowed list draws", () => {
  it("are the view with its overscan, and the kept items wherever they are, in order and each once", () => {
    const range = (startIndex: number, endIndex: number, overscan = 2, count = 100) => ({ startIndex, endIndex, overscan, count });
    const cases: { name: string; range: ReturnType<typeof range>; kept: (number | undefined)[]; want: number[] }[] = [
      { name: "nothing kept", range: range(10, 12), kept: [undefined], want: [8, 9, 10, 11, 12, 13, 14] },
      { name: "a focused item above the view", range: range(10, 12), kept: [3], want: [3, 8, 9, 10, 11, 12, 13, 14] },
      { name: "focus and tail below the view", range: range(10, 12), kept: [99, 40], want: [8, 9, 10, 11, 12, 13, 14, 40, 99] },
      { name: "kept items already drawn", range: range(10, 12), kept: [9, 14], want: [8, 9, 10, 11, 12, 13, 14] },
      { name: "overscan cut at both ends", range: range(0, 2, 5, 4), kept: [3], want: [0, 1, 2, 3] },
      { name: "an item gone from the list", range: range(0, 1, 0, 5), kept: [-1, 5, 7], want: [0, 1] },
      {
        name: "the first item focused, with its neighbour",
        range: range(10, 12),
        kept: aroundFocus(0),
        want: [0, 1, 8, 9, 10, 11, 12, 13, 14],
      },
      { name: "a focused key no longer in the list", range: range(10, 12), kept: aroundFocus(-1), want: [8, 9, 10, 11, 12, 13, 14] },
    ];
    for (const c of cases) expect(drawnIndices(c.range, c.kept), c.name).toEqual(c.want);
  });
});
