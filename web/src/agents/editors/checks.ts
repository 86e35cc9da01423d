// What the tool editors check when the person saves: the same rules the backend applies to a saved agent, so
// an editor refuses exactly what the save would. Each check answers the first problem's text, or undefined.
import type { TFunction } from "i18next";
import type { FolderEntry, PostgresEntry, ProgramEntry, SiteEntry, SiteKind } from "../config";
import { charCount, kLimits } from "../limits";

// Every Gmail link starts here; a bare e-mail address stands for that account's inbox.
export const kGmailBase = "https://mail.google.com/";
const kEmail = /^[^@\s/?#]+@[^@\s/?#]+\.[^@\s/?#]+$/;

const hasSpace = (s: string) => /\s/.test(s);
const tooLong = (s: string, max: number) => charCount(s) > max;

export function normaliseProgram(entry: ProgramEntry): ProgramEntry {
  const out: ProgramEntry = {
    name: entry.name.trim(),
    description: entry.description.trim(),
    command: entry.command.trim(),
    args: entry.args.map((a) => ("param" in a ? { param: a.param.trim(), description: a.description.trim() } : { value: a.value })),
  };
  if (entry.container !== undefined) out.container = entry.container.trim();
  return out;
}

export function checkProgram(t: TFunction, entry: ProgramEntry, others: ProgramEntry[], kind: "local" | "container"): string | undefined {
  const p = normaliseProgram(entry);
  if (kind === "container" && !p.container) return t("agents.editors.program.noContainer");
  if (!kLimits.toolName.test(p.name)) return t("agents.editors.program.badName");
  if (others.some((o) => o.name.trim() === p.name)) return t("agents.editors.program.nameTaken", { name: p.name });
  if (!p.description || tooLong(p.description, kLimits.description)) return t("agents.editors.program.badDescription");
  if (!p.command || tooLong(p.command, kLimits.description)) return t("agents.editors.program.noCommand");
  if (p.args.length > kLimits.args) return t("agents.editors.program.manyArgs", { max: kLimits.args });
  const blanks = new Set<string>();
  for (const arg of p.args) {
    if ("param" in arg) {
      if (!kLimits.toolName.test(arg.param)) return t("agents.editors.program.badBlankName");
      if (blanks.has(arg.param)) return t("agents.editors.program.blankTwice", { name: arg.param });
      if (tooLong(arg.description, kLimits.description)) return t("agents.editors.program.longBlankDescription");
      blanks.add(arg.param);
    } else {
      if (arg.value === "") return t("agents.editors.program.emptyFixed");
      if (tooLong(arg.value, kLimits.description)) return t("agents.editors.program.longFixed");
    }
  }
  return undefined;
}

// A path's parts as the backend compares folders: "." and empty parts left out, a leading "/" kept.
function pathParts(path: string): string {
  const parts = path.split("/").filter((p) => p !== "" && p !== ".");
  return JSON.stringify(path.startsWith("/") ? ["/", ...parts] : parts);
}

export function normaliseFolder(entry: FolderEntry): FolderEntry {
  return { path: entry.path.trim(), mode: entry.mode, description: entry.description.trim() };
}

// Folders live on this computer, whose paths start at "/".
export function checkFolder(t: TFunction, entry: FolderEntry, others: FolderEntry[]): string | undefined {
  const f = normaliseFolder(entry);
  if (!f.path.startsWith("/")) return t("agents.editors.folder.badPath");
  if (others.some((o) => pathParts(o.path.trim()) === pathParts(f.path))) return t("agents.editors.folder.taken");
  if (tooLong(f.description, kLimits.description)) return t("agents.editors.folder.longDescription");
  return undefined;
}

// The port field's number: digits only, else NaN.
export function portOf(text: string): number {
  const trimmed = text.trim();
  return /^\d+$/.test(trimmed) ? Number(trimmed) : Number.NaN;
}

export function normalisePostgres(entry: PostgresEntry): PostgresEntry {
  const out: PostgresEntry = {
    name: entry.name.trim(),
    description: entry.description.trim(),
    host: entry.host.trim(),
    port: entry.port,
    database: entry.database.trim(),
    user: entry.user.trim(),
    ssl: entry.ssl,
    changes: entry.changes,
    password_id: entry.password_id,
  };
  if (entry.password) out.password = entry.password;
  return out;
}

export function checkPostgres(t: TFunction, entry: PostgresEntry, others: PostgresEntry[]): string | undefined {
  const c = normalisePostgres(entry);
  const word = (s: string, max: number) => s !== "" && !tooLong(s, max) && !hasSpace(s);
  if (!kLimits.postgresName.test(c.name)) return t("agents.editors.postgres.badName");
  if (others.some((o) => o.name.trim() === c.name)) return t("agents.editors.postgres.nameTaken");
  if (!word(c.host, kLimits.postgresHost)) return t("agents.editors.postgres.badHost");
  if (!Number.isInteger(c.port) || c.port < 1 || c.port > 65535) return t("agents.editors.postgres.badPort");
  if (!word(c.database, kLimits.postgresWord)) return t("agents.editors.postgres.badDatabase");
  if (!word(c.user, kLimits.postgresWord)) return t("agents.editors.postgres.badUser");
  if (tooLong(c.description, kLimits.description)) return t("agents.editors.postgres.longDescription");
  return undefined;
}

// The address a site entry opens, or undefined when the backend would refuse it.
export function siteLink(kind: SiteKind, address: string): string | undefined {
  const a = address.trim();
  if (a === "" || hasSpace(a)) return undefined;
  if (kind === "gmail") {
    if (kEmail.test(a)) return `${kGmailBase}mail/u/${a}/`;
    return a.startsWith(kGmailBase) ? a : undefined;
  }
  try {
    const url = new URL(a);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "" ? a : undefined;
  } catch {
    return undefined;
  }
}

export const normaliseSites = (entries: SiteEntry[]): SiteEntry[] =>
  entries.map((e) => ({ description: e.description.trim(), address: e.address.trim() }));

export function checkSites(t: TFunction, kind: SiteKind, entries: SiteEntry[]): string | undefined {
  const list = normaliseSites(entries);
  if (list.length === 0) return t("agents.editors.site.noEntries");
  const links: string[] = [];
  for (const [i, entry] of list.entries()) {
    const item = t(`agents.editors.site.${kind}.item`, { n: i + 1 });
    const link = siteLink(kind, entry.address);
    if (link === undefined) {
      return kind === "gmail"
        ? t("agents.editors.site.badGmailLink", { item, base: kGmailBase })
        : t("agents.editors.site.badLink", { item });
    }
    if (links.includes(link)) return t("agents.editors.site.linkTwice", { item });
    links.push(link);
    if (!entry.description || tooLong(entry.description, kLimits.description)) {
      return t("agents.editors.site.noDescription", { item });
    }
  }
  return undefined;
}
