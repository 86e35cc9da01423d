import { describe, expect, it } from "vitest";
import { followedLanguageName } from "./system";

describe("following the system's language", () => {
  it("names the language the system resolves to, in its own words", () => {
    const cases: [string[], string][] = [
      [["ja-JP"], "日本語"],
      [["zh-Hant-TW"], "繁體中文"],
      [["de-DE", "fr-CA"], "Français"],
      [["pt-BR"], "English"],
      [[], "English"],
    ];
    for (const [system, want] of cases) expect(followedLanguageName(system), system.join()).toBe(want);
  });
});
