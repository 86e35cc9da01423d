import { describe, expect, it } from "vitest";
import { agentNameValid } from "../agents/limits";
import { handleFromName } from "./handle";
import { entryOf, PresenceFeed, presenceOf, sortAgents } from "./stores";

describe("Home's rules", () => {
  it("makes @ names from names", () => {
    const cases: [string, string][] = [
      ["Été Planner 2", "ete-planner-2"],
      ["2 Fast", "fast"],
      ["  Travel   Planner!! ", "travel-planner"],
      ["ｔｒｉｐ", "trip"],
      ["A".repeat(40), "a".repeat(30)],
      ["a".repeat(29) + " b", "a".repeat(29)],
      ["日本", ""],
    ];
    for (const [name, want] of cases) {
      expect(handleFromName(name), name).toBe(want);
      expect(agentNameValid(want), want).toBe(want !== "");
    }
  });

  it("lists the built-in agent first and the others by label", () => {
    const rows = [
      { agent_name: "zed", label: " Émile " },
      { agent_name: "quorvia", label: "Quorvia" },
      { agent_name: "bee", label: "" },
    ];
    expect(sortAgents(rows.map(entryOf), "fr").map((a) => a.label)).toEqual(["Quorvia", "bee", "Émile"]);
  });

  it("tells presence from the desktops list", () => {
    const desktops = [
      { install_id: "me", status: "stopped", this: true },
      { install_id: "up", status: "running" },
      { install_id: "cut", status: "running", disconnected_at: "2026-01-01" },
    ];
    const known = { desktops, ok: true };
    const failing = { ok: false };
    const cases: [string, object, string | undefined][] = [
      ["", failing, "online"],
      ["cloud", failing, "offline"],
      ["cloud", { ok: true }, undefined],
      ["cloud", known, "online"],
      ["me", known, "online"],
      ["up", known, "online"],
      ["cut", known, "offline"],
      ["gone", known, "offline"],
      ["up", failing, undefined],
    ];
    for (const [home, state, want] of cases) expect(presenceOf(home, state as never), `${home}`).toBe(want);
  });

  it("fetches desktops only while someone shows presence", async () => {
    let fetches = 0;
    const timers: number[] = [];
    const feed = new PresenceFeed({
      fetch: async () => (++fetches, Promise.reject(new Error("HTTP 501"))),
      setInterval: () => timers.push(1),
      clearInterval: () => timers.pop(),
    });
    const leave = feed.subscribe();
    const other = feed.subscribe();
    await new Promise((r) => setTimeout(r, 0));
    expect([fetches, timers.length, feed.store.get().ok]).toEqual([1, 1, false]);
    leave();
    leave();
    expect(timers.length).toBe(1);
    other();
    expect(timers.length).toBe(0);
  });
});
