import { describe, expect, it } from "vitest";
import { avatarKind, coverRect, initialOf, kAvatarEmojis, presenceDotSize, textSize } from "./avatarValue";

describe("avatar values", () => {
  it("tell images, texts and the default apart", () => {
    const cases: [string | undefined, string][] = [
      ["data:image/jpeg;base64,AA", "image"],
      ["HTTPS://x.test/a.png", "image"],
      ["http://x.test/a.png", "image"],
      ["🤖", "text"],
      ["ftp://x", "text"],
      ["  ", "blank"],
      [undefined, "blank"],
    ];
    for (const [value, want] of cases) expect(avatarKind(value), String(value)).toBe(want);
  });

  it("size the text, the initial and the presence dot", () => {
    expect([28, 18, 36, 48].map(presenceDotSize)).toEqual([9, 8, 12, 15]);
    expect(textSize(36)).toBe(21);
    expect([initialOf(" émile"), initialOf(""), initialOf(undefined)]).toEqual(["É", undefined, undefined]);
  });

  it("cover the upload square, cropping the longer side", () => {
    expect(coverRect(200, 400)).toEqual({ x: 0, y: -48, width: 96, height: 192 });
    expect(coverRect(300, 100)).toEqual({ x: -96, y: 0, width: 288, height: 96 });
  });

  it("offer 48 distinct emojis", () => {
    expect(new Set(kAvatarEmojis).size).toBe(48);
  });
});
