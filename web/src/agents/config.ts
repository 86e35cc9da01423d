// An agent's configuration as the settings form edits it: the entries of its tool lists, read from a stored
// configuration keeping only well-formed entries, and the configuration assembled back from the edits.
import type { Config, PostgresEntry } from "../api/agents";
import { kSiteKinds } from "../platform/constants";

export type { Config, PostgresEntry, TlsMode } from "../api/agents";

export type ProgramArg = { value: string } | { param: string; description: string };

export interface ProgramEntry {
  name: string;
  description: string;
  command: string;
  args: ProgramArg[];
  container?: string; // container programs only
}

export interface FolderEntry {
  path: string;
  mode: "read" | "write";
  description: string;
}

export interface SiteEntry {
  description: string;
  address: string;
}

export type SiteKind = (typeof kSiteKinds)[number];

export const kSiteKeys: Record<SiteKind, string> = {
  gmail: "gmail_accounts",
  calendar: "calendar_sites",
  travel: "travel_sites",
  news: "news_sites",
  website: "websites",
};

// The values the form edits; every other key of the configuration passes through unchanged.
export interface EditedValues {
  label: string;
  avatar: string;
  category_id?: string;
  chat_model: string;
  instructions: string;
  browser_access: boolean;
  browser: string;
  browser_devtools: boolean;
  sqlite_database: string | null;
  docker_access: boolean;
  docker_changes: boolean;
  local_programs: ProgramEntry[];
  container_programs: ProgramEntry[];
  sites: Record<SiteKind, SiteEntry[]>;
  folders: FolderEntry[];
  postgres_databases: PostgresEntry[];
  skills: string[];
}

export type SetValues = (patch: Partial<EditedValues>) => void;

// Keys the form edits, and keys it drops and never writes.
const kEditedKeys = [
  "label",
  "avatar",
  "category_id",
  "chat_model",
  "instructions",
  "browser_access",
  "browser",
  "browser_devtools",
  "sqlite_database",
  "docker_access",
  "docker_changes",
  "local_programs",
  "container_programs",
  ...Object.values(kSiteKeys),
  "folders",
  "postgres_databases",
  "skills",
];
const kDroppedKeys = [
  "creator",
  "authorization_tool",
  "authorization",
  "entry_points",
  "workspace",
  "tools",
  "database",
  "database_write",
  "local_folders",
];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function readArg(v: unknown): ProgramArg | undefined {
  if (!isObject(v)) return undefined;
  if (typeof v.param === "string") return { param: v.param, description: text(v.description) };
  if (typeof v.value === "string") return { value: v.value };
  return undefined;
}

export function readPrograms(value: unknown, container: boolean): ProgramEntry[] {
  const out: ProgramEntry[] = [];
  for (const v of list(value)) {
    if (!isObject(v)) continue;
    const args = list(v.args).map(readArg);
    if (args.some((a) => a === undefined)) continue;
    const entry: ProgramEntry = {
      name: text(v.name),
      description: text(v.description),
      command: text(v.command),
      args: args as ProgramArg[],
    };
    if (container) entry.container = text(v.container);
    out.push(entry);
  }
  return out;
}

export function readFolders(value: unknown): FolderEntry[] {
  return list(value)
    .filter(isObject)
    .map((v) => ({ path: text(v.path), mode: v.mode === "write" ? "write" : "read", description: text(v.description) }));
}

export function readPostgres(value: unknown): PostgresEntry[] {
  return list(value)
    .filter(isObject)
    .map((v) => ({
      name: text(v.name),
      description: text(v.description),
      host: text(v.host),
      port: typeof v.port === "number" ? v.port : 5432,
      database: text(v.database),
      user: text(v.user),
      ssl: v.ssl === "require" || v.ssl === "disable" ? v.ssl : "verify",
      changes: v.changes === true,
      password_id: text(v.password_id),
    }));
}

export function readSites(value: unknown): SiteEntry[] {
  return list(value)
    .filter(isObject)
    .map((v) => ({ description: text(v.description), address: text(v.address) }));
}

export function valuesOf(config: Config): EditedValues {
  const sites = Object.fromEntries(kSiteKinds.map((k) => [k, readSites(config[kSiteKeys[k]])])) as Record<SiteKind, SiteEntry[]>;
  const values: EditedValues = {
    label: text(config.label),
    avatar: text(config.avatar),
    chat_model: text(config.chat_model),
    instructions: text(config.instructions),
    browser_access: config.browser_access !== false,
    browser: text(config.browser),
    browser_devtools: config.browser_devtools === true,
    sqlite_database: typeof config.sqlite_database === "string" ? config.sqlite_database : null,
    docker_access: config.docker_access === true,
    docker_changes: config.docker_changes === true,
    local_programs: readPrograms(config.local_programs, false),
    container_programs: readPrograms(config.container_programs, true),
    sites,
    folders: readFolders(config.folders),
    postgres_databases: readPostgres(config.postgres_databases),
    skills: list(config.skills).filter((s): s is string => typeof s === "string"),
  };
  if (typeof config.category_id === "string") values.category_id = config.category_id;
  return values;
}

// The pass-through keys, then the edited keys in the form's order, each only under its rule.
export function assemble(base: Config, v: EditedValues, hasSkillsTab: boolean): Config {
  const out: Config = {};
  for (const [key, value] of Object.entries(base)) {
    if (!kEditedKeys.includes(key) && !kDroppedKeys.includes(key)) out[key] = value;
  }
  const label = v.label.trim();
  if (label) out.label = label;
  const avatar = v.avatar.trim();
  if (avatar) out.avatar = avatar;
  if (v.category_id !== undefined) out.category_id = v.category_id;
  if (v.chat_model) out.chat_model = v.chat_model;
  if (v.instructions.trim()) out.instructions = v.instructions;
  if (!v.browser_access) out.browser_access = false;
  if (v.browser) out.browser = v.browser;
  if (v.browser && v.browser_devtools) out.browser_devtools = true;
  if (v.sqlite_database !== null) out.sqlite_database = v.sqlite_database.trim();
  if (v.docker_access) out.docker_access = true;
  if (v.docker_access && v.docker_changes) out.docker_changes = true;
  if (v.local_programs.length) out.local_programs = v.local_programs;
  if (v.container_programs.length) out.container_programs = v.container_programs;
  for (const kind of kSiteKinds) if (v.sites[kind].length) out[kSiteKeys[kind]] = v.sites[kind];
  if (v.folders.length) out.folders = v.folders;
  if (v.postgres_databases.length) out.postgres_databases = v.postgres_databases;
  if (hasSkillsTab && v.skills.length) out.skills = v.skills;
  return out;
}

// A save keeps typed PostgreSQL passwords on this computer and answers their ids: the form takes the ids
// and forgets the passwords, so that no later save sends them again.
export function settlePasswords(entries: PostgresEntry[], stored: Config): PostgresEntry[] {
  const ids = new Map(readPostgres(stored.postgres_databases).map((e) => [e.name, e.password_id]));
  return entries.map(({ password, ...entry }) =>
    password === undefined ? entry : { ...entry, password_id: ids.get(entry.name) ?? entry.password_id },
  );
}

// Whether two assembled configurations differ, leaving out the keys that save at once.
export function differs(a: Config, b: Config): boolean {
  const strip = ({ chat_model: _m, avatar: _a, ...rest }: Config) => JSON.stringify(rest);
  return strip(a) !== strip(b);
}
