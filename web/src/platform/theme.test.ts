import { describe, expect, it } from "vitest";
import { currentTheme, startTheme, subscribeTheme } from "./theme";

describe("theme store", () => {
  it("starts from storage, and rewrites anything but dark or light as dark", () => {
    const cases: [string | null, "dark" | "light"][] = [[null, "dark"], ["light", "light"], ["solarized", "dark"], ["dark", "dark"]];
    let told = 0;
    const stop = subscribeTheme(() => (told += 1));
    for (const [stored, want] of cases) {
      if (stored === null) localStorage.removeItem("quorvia.theme");
      else localStorage.setItem("quorvia.theme", stored);
      startTheme();
      expect(currentTheme(), String(stored)).toBe(want);
      expect(localStorage.getItem("quorvia.theme")).toBe(want);
      expect(document.documentElement.classList.contains("dark")).toBe(want === "dark");
      expect(document.documentElement.style.colorScheme).toBe(want);
    }
    stop();
    expect(told).toBe(cases.length);
  });
});
