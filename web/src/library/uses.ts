// Which tools and skills each agent has, read from its stored configuration, and what the libraries list
// and offer from that.
import type { ToolId } from "../agents/tools/toolRow";
import { kSiteKeys, type Config } from "../agents/config";
import type { AgentEntry } from "../home/stores";
import { kSiteKinds } from "../platform/constants";

const nonEmptyList = (v: unknown) => Array.isArray(v) && v.length > 0;

const kListKeys: Partial<Record<ToolId, string>> = {
  local: "local_programs",
  container: "container_programs",
  folder: "folders",
  postgres: "postgres_databases",
  ...kSiteKeys,
};

// A missing `browser_access` counts as on; an empty `sqlite_database` still names the default database.
export function toolsOf(config: Config | undefined): Set<ToolId> {
  const out = new Set<ToolId>();
  if (!config) return out;
  if (config.browser_access !== false) {
    out.add("browser");
    if (config.browser_devtools === true) out.add("devtools");
  }
  if (typeof config.sqlite_database === "string") out.add("sqlite");
  if (config.docker_access === true) out.add("docker");
  for (const [tool, key] of Object.entries(kListKeys)) {
    if (nonEmptyList(config[key])) out.add(tool as ToolId);
  }
  return out;
}

export function skillsOf(config: Config | undefined): string[] {
  const skills = config?.skills;
  return Array.isArray(skills) ? skills.filter((s): s is string => typeof s === "string") : [];
}

export type Configs = ReadonlyMap<string, Config>;

export function usersOfTool(tool: ToolId, agents: AgentEntry[], configs: Configs): AgentEntry[] {
  return agents.filter((a) => toolsOf(configs.get(a.name)).has(tool));
}

export function usersOfSkill(skill: string, agents: AgentEntry[], configs: Configs): AgentEntry[] {
  return agents.filter((a) => skillsOf(configs.get(a.name)).includes(skill));
}

// An agent may hold several entries of these kinds, so every agent is offered them.
const kRepeatable: ReadonlySet<ToolId> = new Set(["local", "container", "folder", "postgres"]);

export function offersOfTool(tool: ToolId, agents: AgentEntry[], configs: Configs): AgentEntry[] {
  if (kRepeatable.has(tool)) return agents;
  return agents.filter((a) => !toolsOf(configs.get(a.name)).has(tool));
}

export function offersOfSkill(skill: string, agents: AgentEntry[], configs: Configs): AgentEntry[] {
  return agents.filter((a) => !skillsOf(configs.get(a.name)).includes(skill));
}

export const kLibraryTabs = ["local", "website", "database", "docker", "more"] as const;
export type LibraryTab = (typeof kLibraryTabs)[number];

const kTabTools: Record<LibraryTab, ToolId[]> = {
  local: ["folder", "local"],
  website: ["browser", "devtools", ...kSiteKinds],
  database: ["sqlite", "postgres"],
  docker: ["container", "docker"],
  more: [],
};

// Docker access is listed only once some agent has it; running programs in containers always is.
export function toolsOfTab(tab: LibraryTab, agents: AgentEntry[], configs: Configs): ToolId[] {
  const tools = kTabTools[tab];
  if (tab !== "docker" || usersOfTool("docker", agents, configs).length > 0) return tools;
  return tools.filter((tool) => tool !== "docker");
}

export type Place = "desktop" | "cloud";

export function runsOn(tool: ToolId): Place[] {
  return tool === "postgres" ? ["desktop", "cloud"] : ["desktop"];
}
