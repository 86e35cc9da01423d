import { describe, expect, it } from "vitest";
import { buildHash, logFollowId, parseHash, type Route } from "./route";

describe("hash routes", () => {
  it("parses hashes, old forms included", () => {
    const cases: [string, Route][] = [
      ["", { section: "home" }],
      ["#/home", { section: "home" }],
      ["#/home/dm/ann%20b", { section: "home", conversation: "dm:ann b" }],
      ["#/home/topic/t%2F1", { section: "home", conversation: "t/1" }],
      ["#/home/dm", { section: "home" }],
      ["#/home?settings=capabilities", { section: "home", settings: "tools" }],
      ["#/home?agent=ann", { section: "home" }],
      ["#/home/dm/bob?settings=mcp&agent=bob", { section: "home", conversation: "dm:bob", settings: "mcp", agent: "bob" }],
      ["#/home/whatever", { section: "home", settings: "tools" }],
      ["#/home/skills", { section: "home", settings: "skills" }],
      ["#/dashboard", { section: "home" }],
      ["#/inspector/x", { section: "home" }],
      ["#/tasks", { section: "tasks" }],
      ["#/tasks/4711/plan", { section: "tasks", task: { id: "4711", tab: "plan" } }],
      ["#/tasks/4711/bogus", { section: "tasks", task: { id: "4711" } }],
      ["#/settings", { section: "settings", settingsTab: "ai-providers" }],
      ["#/settings/machines", { section: "settings", settingsTab: "connections" }],
      ["#/settings/quorvia/skills", { section: "home", settings: "skills" }],
      ["#/settings/quorvia", { section: "home", settings: "tools" }],
      ["#/settings/account", { section: "profile" }],
      ["#/settings/nonsense", { section: "settings", settingsTab: "system" }],
      ["#/profile", { section: "profile" }],
      ["#/nowhere", { section: "home" }],
    ];
    for (const [hash, want] of cases) expect(parseHash(hash), hash).toEqual(want);
  });

  it("builds hashes that parse back to the same route", () => {
    const cases: [Route, string][] = [
      [{ section: "home", conversation: "dm:ann b" }, "/home/dm/ann%20b"],
      [{ section: "home", conversation: "t 1" }, "/home/topic/t%201"],
      [{ section: "home", conversation: "chat" }, "/home"],
      [{ section: "home", settings: "tools" }, "/home?settings=tools"],
      [{ section: "home", conversation: "dm:a&b", settings: "property", agent: "a&b" }, "/home/dm/a%26b?settings=property&agent=a%26b"],
      [{ section: "tasks", task: { id: "x/y", tab: "run" } }, "/tasks/x%2Fy/run"],
      [{ section: "settings", settingsTab: "connections" }, "/settings/connections"],
      [{ section: "skills" }, "/skills"],
    ];
    for (const [route, hash] of cases) {
      expect(buildHash(route)).toBe(hash);
      const back = parseHash("#" + hash);
      expect(buildHash(back)).toBe(hash);
    }
  });

  it("opens a log window only for an id of letters and digits", () => {
    expect(logFollowId("#/docker-logs/abc123")).toBe("abc123");
    expect(logFollowId("#/docker-logs/abc-123")).toBeUndefined();
    expect(logFollowId("#/docker-logs/")).toBeUndefined();
    expect(parseHash("#/docker-logs/abc-123")).toEqual({ section: "home" });
  });
});
