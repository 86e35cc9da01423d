import { describe, expect, it } from "vitest";
import { currentTheme, startTheme, subscribeTheme } from "./theme";

describe("theme store", () => {
  it("starts from storage, and rewrites anything but dark or light as dark", () => {
    const cases: [string | null, "dark" | "light"][] = [
      [null, "dark"],
      ["light", "light"],
      ["solarized", "dark"],
      ["dark", "dark"],
    ];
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

describe("loading the theme", () => {
  it("does not undo a choice made while the load was under way", async () => {
    const { chooseTheme, loadTheme } = await import("./theme");
    let answerLoad: (r: Response) => void = () => undefined;
    const realFetch = globalThis.fetch;
    globalThis.fetch = ((_: unknown, init?: RequestInit) =>
      init?.method === "PUT"
        ? Promise.resolve(new Response('{"theme":"light"}', { status: 200 }))
        : new Promise<Response>((resolve) => (answerLoad = resolve))) as typeof fetch;
    try {
      startTheme();
      const load = loadTheme();
      await new Promise((r) => setTimeout(r, 0));
      await chooseTheme("light");
      answerLoad(new Response('{"theme":"dark"}', { status: 200 }));
      await load;
      expect(currentTheme()).toBe("light");
    } finally {
      globalThis.fetch = realFetch;
    }
  });
});
