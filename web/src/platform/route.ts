// The frame's route, always derived from the location hash, and the hash that each route builds.
import { kDmPrefix, kHubKey } from "../platform/constants";

export const kPanelTabs = ["property", "tools", "skills", "instructions", "mcp"] as const;
export type PanelTab = (typeof kPanelTabs)[number];
export const kTaskTabs = ["run", "property", "plan"] as const;
export type TaskTab = (typeof kTaskTabs)[number];
export const kSettingsTabs = ["ai-providers", "connections", "system"] as const;
export type SettingsTab = (typeof kSettingsTabs)[number];

export type Route =
  | { section: "home"; conversation?: string; settings?: PanelTab; agent?: string }
  | { section: "tasks"; task?: { id: string; tab?: TaskTab } }
  | { section: "tools" }
  | { section: "skills" }
  | { section: "profile" }
  | { section: "settings"; settingsTab: SettingsTab };

export type Section = Route["section"];

export function defaultRoute(section: Section): Route {
  switch (section) {
    case "settings":
      return { section, settingsTab: "ai-providers" };
    default:
      return { section } as Route;
  }
}

function panelTab(word: string | null | undefined): PanelTab | undefined {
  if (word === "capabilities") return "tools";
  return (kPanelTabs as readonly string[]).includes(word ?? "") ? (word as PanelTab) : undefined;
}

function decode(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

function home(conversation: string | undefined, tab?: PanelTab, agent?: string | null): Route {
  const route: Route = { section: "home" };
  if (conversation !== undefined) route.conversation = conversation;
  if (tab) {
    route.settings = tab;
    if (agent) route.agent = agent;
  }
  return route;
}

export function parseHash(hash: string): Route {
  const text = hash.replace(/^#/, "").replace(/^\/+/, "");
  const q = text.indexOf("?");
  const path = q < 0 ? text : text.slice(0, q);
  const query = new URLSearchParams(q < 0 ? "" : text.slice(q + 1));
  const [word = "", second, third] = path.split("/");
  const tab = panelTab(query.get("settings"));
  const agent = tab ? query.get("agent") : undefined;
  switch (word) {
    case "home": {
      if (second === "topic" && third) return home(decode(third), tab, agent);
      if (second === "dm" && third) return home(kDmPrefix + decode(third), tab, agent);
      if (!second || second === "chat" || second === "topic" || second === "dm") return home(undefined, tab, agent);
      return home(undefined, panelTab(second) ?? "tools");
    }
    case "tools":
    case "skills":
    case "profile":
      return { section: word };
    case "tasks": {
      if (!second) return { section: "tasks" };
      const taskTab = (kTaskTabs as readonly string[]).includes(third ?? "") ? (third as TaskTab) : undefined;
      return { section: "tasks", task: taskTab ? { id: decode(second), tab: taskTab } : { id: decode(second) } };
    }
    case "settings": {
      if (second === undefined || second === "") return { section: "settings", settingsTab: "ai-providers" };
      if (second === "quorvia") return home(undefined, panelTab(third) ?? "tools");
      if (second === "account") return { section: "profile" };
      if (second === "machines") return { section: "settings", settingsTab: "connections" };
      if ((kSettingsTabs as readonly string[]).includes(second)) {
        return { section: "settings", settingsTab: second as SettingsTab };
      }
      return { section: "settings", settingsTab: "system" };
    }
    default:
      // "dashboard", "agents", "inspector", "headers", "responses", unknown words and an empty hash
      return { section: "home" };
  }
}

const enc = encodeURIComponent;

export function buildHash(route: Route): string {
  switch (route.section) {
    case "home": {
      const key = route.conversation;
      let out = "/home";
      if (key && key.startsWith(kDmPrefix)) out = "/home/dm/" + enc(key.slice(kDmPrefix.length));
      else if (key && key !== kHubKey) out = "/home/topic/" + enc(key);
      if (route.settings) {
        out += "?settings=" + route.settings;
        if (route.agent) out += "&agent=" + enc(route.agent);
      }
      return out;
    }
    case "tasks":
      if (!route.task) return "/tasks";
      return "/tasks/" + enc(route.task.id) + (route.task.tab ? "/" + route.task.tab : "");
    case "settings":
      return "/settings/" + route.settingsTab;
    default:
      return "/" + route.section;
  }
}

// A log window is chosen once, at load, from a hash of letters and digits only.
export function logFollowId(hash: string): string | undefined {
  return /^#\/docker-logs\/([A-Za-z0-9]+)$/.exec(hash)?.[1];
}
