// What the Tools tab decides from the edited values: which packs are on, what counts as installed, what
// the library still offers, and how adding or removing a pack changes the values.
import type { RemoteMachine } from "../../api/probe";
import { kSiteKinds } from "../../platform/constants";
import type { EditedValues, FolderEntry, ProgramEntry } from "../config";
import { kLimits } from "../limits";
import { kPackIds, type KindId, type PackId } from "./toolRow";

export type ToolValues = Pick<
  EditedValues,
  | "browser_access"
  | "browser"
  | "browser_devtools"
  | "sqlite_database"
  | "docker_access"
  | "docker_changes"
  | "local_programs"
  | "container_programs"
  | "sites"
  | "folders"
  | "postgres_databases"
>;

export function packOn(v: ToolValues, pack: PackId): boolean {
  switch (pack) {
    case "browser":
      return v.browser_access;
    case "devtools":
      return v.browser_access && v.browser_devtools;
    case "sqlite":
      return v.sqlite_database !== null;
    case "docker":
      return v.docker_access;
  }
}

export function installedCount(v: ToolValues): number {
  return (
    kPackIds.filter((p) => packOn(v, p)).length +
    v.local_programs.length +
    v.container_programs.length +
    v.folders.length +
    v.postgres_databases.length +
    kSiteKinds.filter((k) => v.sites[k].length > 0).length
  );
}

// The values a pack's "+" changes; `browser` is the machine to pick when none is chosen yet.
export function addPack(v: ToolValues, pack: PackId, browser = ""): Partial<ToolValues> {
  switch (pack) {
    case "sqlite":
      return { sqlite_database: "" };
    case "docker":
      return { docker_access: true };
    case "browser":
      return { browser_access: true, browser: v.browser || browser };
    case "devtools":
      return { browser_access: true, browser_devtools: true, browser: v.browser || browser };
  }
}

export function removePack(pack: PackId): Partial<ToolValues> {
  switch (pack) {
    case "sqlite":
      return { sqlite_database: null };
    case "docker":
      return { docker_access: false, docker_changes: false };
    case "browser":
      return { browser_access: false, browser_devtools: false };
    case "devtools":
      return { browser_devtools: false };
  }
}

// The first connected browser machine by name, or "" when there is none.
export function firstConnectedBrowser(rows: RemoteMachine[]): string {
  const names = rows
    .filter((r) => r.info?.kind === "browser" && r.state === "connected")
    .map((r) => r.name)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return names[0] ?? "";
}

export const kLibraryTabs = ["local", "website", "database", "docker", "more"] as const;
export type LibraryTab = (typeof kLibraryTabs)[number];

export type LibraryItem = { type: "pack"; id: PackId } | { type: "kind"; id: KindId };

// What a library tab still offers for this agent.
export function libraryItems(v: ToolValues, tab: LibraryTab): LibraryItem[] {
  const kind = (id: KindId): LibraryItem => ({ type: "kind", id });
  const offPacks = (packs: PackId[]): LibraryItem[] => packs.filter((p) => !packOn(v, p)).map((id) => ({ type: "pack", id }));
  switch (tab) {
    case "local":
      return [kind("folder"), kind("local")];
    case "website":
      return [...offPacks(["browser", "devtools"]), ...kSiteKinds.filter((k) => v.sites[k].length === 0).map(kind)];
    case "database":
      return [...offPacks(["sqlite"]), kind("postgres")];
    case "docker":
      return [kind("container")];
    case "more":
      return [];
  }
}

export type ListKind = "folder" | "local" | "container" | "postgres";

const kListLimits: Record<ListKind, number> = {
  folder: kLimits.folders,
  local: kLimits.localPrograms,
  container: kLimits.containerPrograms,
  postgres: kLimits.postgres,
};

export function listLength(v: ToolValues, kind: ListKind): number {
  const lists = {
    folder: v.folders,
    local: v.local_programs,
    container: v.container_programs,
    postgres: v.postgres_databases,
  };
  return lists[kind].length;
}

// A kind that already holds its most entries takes no more.
export function atLimit(v: ToolValues, kind: KindId): boolean {
  if ((kSiteKinds as readonly string[]).includes(kind)) return false;
  return listLength(v, kind as ListKind) >= kListLimits[kind as ListKind];
}

// A program as it is run: the container first for container programs, then the program and its
// arguments, each blank shown by its name.
export function programLine(p: ProgramEntry): string {
  const words = [p.command, ...p.args.map((a) => ("param" in a ? `<${a.param}>` : a.value))].join(" ");
  return p.container !== undefined ? `${p.container}: ${words}` : words;
}

export function folderTitle(f: FolderEntry): string {
  return f.path.split(/[/\\]/).filter(Boolean).at(-1) ?? f.path;
}

// A list with `entry` replacing the one at `index`, or added at the end when there is none.
export function placed<T>(list: T[], entry: T, index: number | undefined): T[] {
  return index === undefined ? [...list, entry] : list.map((e, i) => (i === index ? entry : e));
}
