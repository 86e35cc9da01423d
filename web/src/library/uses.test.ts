import { describe, expect, it } from "vitest";
import type { Config } from "../agents/config";
import type { AgentEntry } from "../home/stores";
import { offersOfSkill, offersOfTool, skillsOf, toolsOf, toolsOfTab, usersOfTool } from "./uses";

const agent = (name: string): AgentEntry => ({ name, label: name, avatar: "", home: "" });

describe("what an agent has", () => {
  it("reads its tools from the configuration", () => {
    const cases: [string, Config | undefined, string[]][] = [
      ["no configuration", undefined, []],
      ["browser access unset counts as on", {}, ["browser"]],
      ["browser access off hides devtools too", { browser_access: false, browser_devtools: true }, []],
      ["devtools off", { browser_access: true, browser_devtools: false }, ["browser"]],
      ["devtools on", { browser_access: true, browser_devtools: true }, ["browser", "devtools"]],
      ["an empty database name counts", { browser_access: false, sqlite_database: "" }, ["sqlite"]],
      ["no database", { browser_access: false, sqlite_database: null }, []],
      ["docker only when true", { browser_access: false, docker_access: "yes" }, []],
      ["docker", { browser_access: false, docker_access: true }, ["docker"]],
      ["empty lists count for nothing", { browser_access: false, folders: [], websites: [], local_programs: {} }, []],
      [
        "non-empty lists",
        {
          browser_access: false,
          local_programs: [{}],
          container_programs: [{}],
          folders: [{}],
          postgres_databases: [{}],
          gmail_accounts: [{}],
          calendar_sites: [{}],
          travel_sites: [{}],
          news_sites: [{}],
          websites: [{}],
        },
        ["local", "container", "folder", "postgres", "gmail", "calendar", "travel", "news", "website"],
      ],
    ];
    for (const [name, config, want] of cases) expect([...toolsOf(config)].sort(), name).toEqual([...want].sort());
  });

  it("keeps only the text entries of its skills", () => {
    expect(skillsOf({ skills: ["weather", 3, null, "notes"] })).toEqual(["weather", "notes"]);
    expect(skillsOf({ skills: "weather" })).toEqual([]);
    expect(skillsOf(undefined)).toEqual([]);
  });
});

describe("what the libraries offer", () => {
  const agents = [agent("quorvia"), agent("ann-b"), agent("cy"), agent("gone")];
  // "gone" failed to load, so it counts as having nothing.
  const configs = new Map<string, Config>([
    ["quorvia", { folders: [{ path: "/a" }], skills: ["weather"] }],
    ["ann-b", { browser_access: false, docker_access: true }],
    ["cy", { browser_access: true, browser_devtools: true, skills: ["notes", "weather"] }],
  ]);
  const names = (list: AgentEntry[]) => list.map((a) => a.name);

  it("offers repeatable kinds to every agent and other tools to agents without them", () => {
    const cases: [Parameters<typeof offersOfTool>[0], string[]][] = [
      ["folder", ["quorvia", "ann-b", "cy", "gone"]],
      ["postgres", ["quorvia", "ann-b", "cy", "gone"]],
      ["browser", ["ann-b", "gone"]],
      ["devtools", ["quorvia", "ann-b", "gone"]],
      ["docker", ["quorvia", "cy", "gone"]],
    ];
    for (const [tool, want] of cases) expect(names(offersOfTool(tool, agents, configs)), tool).toEqual(want);
    expect(names(usersOfTool("browser", agents, configs))).toEqual(["quorvia", "cy"]);
  });

  it("offers a skill to the agents without it", () => {
    expect(names(offersOfSkill("weather", agents, configs))).toEqual(["ann-b", "gone"]);
    expect(names(offersOfSkill("new-one", agents, configs))).toEqual(["quorvia", "ann-b", "cy", "gone"]);
  });

  it("lists Docker access only once an agent has it", () => {
    expect(toolsOfTab("docker", agents, configs)).toEqual(["container", "docker"]);
    expect(toolsOfTab("docker", agents, new Map())).toEqual(["container"]);
    expect(toolsOfTab("more", agents, configs)).toEqual([]);
  });
});
