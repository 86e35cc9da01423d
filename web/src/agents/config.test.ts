import { describe, expect, it } from "vitest";
import { assemble, differs, settlePasswords, valuesOf, type Config, type PostgresEntry } from "./config";
import { homeChoices, pickable } from "./choices";
import { agentNameValid, charCount, homeNameValid, instructionsTooLong, kLimits, labelValid } from "./limits";

describe("the settings form's configuration", () => {
  it("passes unknown keys through, drops retired ones and writes edited keys by their rules, in order", () => {
    const stored: Config = {
      zeta: 1,
      label: "  Ann  ",
      workspace: "/old",
      home: "desk-1",
      tools: ["x"],
      instructions: "  keep my spaces  ",
      browser_access: true,
      browser_devtools: true,
      sqlite_database: "",
      docker_changes: true,
      folders: [{ path: "/a", mode: "write" }, "junk", null],
      skills: ["notes", 3],
      creator: "ann@example.com",
    };
    const out = assemble(stored, valuesOf(stored), true);
    expect(out).toEqual({
      zeta: 1,
      home: "desk-1",
      label: "Ann",
      instructions: "  keep my spaces  ",
      sqlite_database: "",
      folders: [{ path: "/a", mode: "write", description: "" }],
      skills: ["notes"],
    });
    expect(Object.keys(out)).toEqual(["zeta", "home", "label", "instructions", "sqlite_database", "folders", "skills"]);
  });

  it("writes each edited key only under its rule", () => {
    const base = valuesOf({});
    const cases: [string, Partial<typeof base>, Config][] = [
      ["blank label and instructions", { label: "  ", instructions: " \n " }, {}],
      ["browser off", { browser_access: false }, { browser_access: false }],
      ["devtools without a browser", { browser_devtools: true }, {}],
      ["devtools with a browser", { browser: "edge", browser_devtools: true }, { browser: "edge", browser_devtools: true }],
      ["sqlite name trimmed", { sqlite_database: " notes " }, { sqlite_database: "notes" }],
      ["changes without Docker", { docker_changes: true }, {}],
      ["Docker with changes", { docker_access: true, docker_changes: true }, { docker_access: true, docker_changes: true }],
      ["empty model and avatar", { chat_model: "", avatar: " " }, {}],
    ];
    for (const [name, patch, want] of cases) expect(assemble({}, { ...base, ...patch }, true), name).toEqual(want);
    expect(assemble({}, { ...base, skills: ["notes"] }, false)).toEqual({});
  });

  it("takes the ids of the passwords a save stored, and forgets the typed passwords", () => {
    const entry = (name: string, more: Partial<PostgresEntry>): PostgresEntry => ({
      name,
      description: "",
      host: "db",
      port: 5432,
      database: "shop",
      user: "ann",
      ssl: "verify",
      changes: false,
      password_id: "",
      ...more,
    });
    const typed = [entry("shop", { password: "s3cret" }), entry("old", { password_id: "id-old" })];
    const stored = { postgres_databases: [{ ...entry("shop", {}), password_id: "id-new" }, entry("old", { password_id: "id-old" })] };
    expect(settlePasswords(typed, stored)).toEqual([entry("shop", { password_id: "id-new" }), entry("old", { password_id: "id-old" })]);
  });

  it("compares configurations leaving out the model and the avatar", () => {
    expect(differs({ label: "a", chat_model: "x:1", avatar: "🐙" }, { label: "a" })).toBe(false);
    expect(differs({ label: "a" }, { label: "b" })).toBe(true);
  });
});

describe("the agent's own limits", () => {
  it("counts code points and checks names, labels, instructions and home names at their edges", () => {
    expect(charCount("🐙a")).toBe(2);
    const cases: [string, boolean, boolean][] = [
      ["name of 30", agentNameValid("a".repeat(30)), true],
      ["name of 31", agentNameValid("a".repeat(31)), false],
      ["name with a capital", agentNameValid("Ann"), false],
      ["name trimmed as sent", agentNameValid(" ann "), true],
      ["label of 60 emoji", labelValid("🐙".repeat(kLimits.label)), true],
      ["label of 61", labelValid("a".repeat(kLimits.label + 1)), false],
      ["label padded to 62", labelValid(` ${"a".repeat(kLimits.label)} `), true],
      ["blank label", labelValid("   "), false],
      ["two-line label", labelValid("a\nb"), false],
      ["instructions at the limit", instructionsTooLong("🐙".repeat(kLimits.instructions)), false],
      ["instructions over it", instructionsTooLong("a".repeat(kLimits.instructions + 1)), true],
      ["home name of 100", homeNameValid("é".repeat(kLimits.homeName)), true],
      ["home name of 101", homeNameValid("a".repeat(kLimits.homeName + 1)), false],
      ["home name with a line break", homeNameValid("a\rb"), false],
      ["empty home name", homeNameValid(""), true],
    ];
    for (const [name, got, want] of cases) expect(got, name).toBe(want);
  });
});

describe("the General tab's choices", () => {
  it("offers configured providers with models", () => {
    const providers = [
      { provider: "a", label: "A", configured: true, models: [{ id: "1", label: "One" }] },
      { provider: "b", label: "B", configured: false, models: [{ id: "2", label: "Two" }] },
      { provider: "c", label: "C", configured: true, models: [] },
    ];
    expect(pickable(providers).map((p) => p.provider)).toEqual(["a"]);
  });

  it("puts this computer first, as listed or as running", () => {
    const listed = [
      { install_id: "far", name: "Far", status: "closed" },
      { install_id: "me", name: "Mine", status: "closed" },
    ];
    expect(homeChoices(listed, { install_id: "me", name: "Mine" }).map((d) => [d.install_id, d.this, d.status])).toEqual([
      ["me", true, "closed"],
      ["far", undefined, "closed"],
    ]);
    expect(homeChoices([listed[0]], { install_id: "me", name: "Mine" }).map((d) => [d.install_id, d.status])).toEqual([
      ["me", "running"],
      ["far", "closed"],
    ]);
    expect(homeChoices(listed, undefined).map((d) => d.install_id)).toEqual(["far", "me"]);
  });
});
