// Vocabularies that several screens share.

export const kAppChanged = "quorvia:app-changed";
export const kAiProvidersChanged = "quorvia:ai-providers-changed";
export const kUpdateCheckChanged = "quorvia:update-check-changed";

export const kHubKey = "chat";
export const kDmPrefix = "dm:";

// The agent of a conversation key: the name after "dm:", or undefined for the Hub and topics.
export function agentOfKey(key: string): string | undefined {
  return key.startsWith(kDmPrefix) ? key.slice(kDmPrefix.length) : undefined;
}

export const kBrowsers = [
  { id: "chrome", short: "Chrome", full: "Google Chrome" },
  { id: "edge", short: "Edge", full: "Microsoft Edge" },
] as const;
export const kSiteKinds = ["gmail", "calendar", "travel", "news", "website"] as const;
export const kCloudHome = "cloud";

export type Role = string | undefined;

export function canCreate(role: Role): boolean {
  return role === "AGENT_ADMIN" || role === "AGENT_EDITOR";
}

export function canEdit(role: Role, myEmail: string | undefined, creatorEmail: string | undefined): boolean {
  if (role === "AGENT_ADMIN") return true;
  if (role !== "AGENT_EDITOR") return false;
  const mine = (myEmail ?? "").trim().toLowerCase();
  const theirs = (creatorEmail ?? "").trim().toLowerCase();
  return mine !== "" && mine === theirs;
}
