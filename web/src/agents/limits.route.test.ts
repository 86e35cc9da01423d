// @vitest-environment node
/// <reference types="node" />
// Each edge case goes through the page's check and through the backend's route, and both must agree.
// Runs against page_server when QUORVIA_PAGE_SERVER_BIN names it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error the browser tests' support is plain JavaScript
import { keyed, startServer, stopServer } from "../../e2e/support.mjs";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import type { TFunction } from "i18next";
import { checkSkill } from "../skills/checks";
import type { SkillScript } from "../skills/library";
import type { FolderEntry, PostgresEntry, ProgramArg, ProgramEntry, SiteEntry } from "./config";
import { checkFolder, checkPostgres, checkProgram, checkSites } from "./editors/checks";
import { agentNameValid, homeNameValid, instructionsTooLong, kLimits, labelValid } from "./limits";
import { sqliteNameValid } from "./tools/sqliteName";

type Server = { base: string };
// A request that the backend accepts (2xx) or refuses; whatever an accepted one made is removed again.
type Send = (server: Server) => Promise<boolean>;

async function call(server: Server, method: string, path: string, body?: unknown): Promise<Response> {
  return fetch(keyed(server.base, path), {
    method,
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

async function accepted(response: Response): Promise<boolean> {
  if (response.ok) return true;
  expect(response.status, await response.text()).toBeGreaterThanOrEqual(400);
  expect(response.status).toBeLessThan(500);
  return false;
}

// The built-in agent saved with this configuration.
const putConfig =
  (config: Record<string, unknown>): Send =>
  async (server) =>
    accepted(await call(server, "PUT", "/agent/agents/quorvia", { config }));

const createAgent =
  (name: string, label: string): Send =>
  async (server) => {
    const ok = await accepted(await call(server, "POST", "/agent/agents", { name, label }));
    if (ok) expect((await call(server, "DELETE", `/agent/agents/${encodeURIComponent(name.trim())}`)).ok).toBe(true);
    return ok;
  };

const createSkill =
  (skill: { name: string; description?: string; instructions?: string; scripts?: unknown[] }): Send =>
  async (server) => {
    const ok = await accepted(await call(server, "POST", "/api/v1/skills", { description: "d", instructions: "i", ...skill }));
    if (ok) expect((await call(server, "DELETE", `/api/v1/skills/${encodeURIComponent(skill.name)}`)).ok).toBe(true);
    return ok;
  };

const a = (n: number, c = "a") => c.repeat(n);

// The page's checks answer a problem text; the key is enough here.
const t = ((key: string) => key) as unknown as TFunction;

const program = (more: Partial<ProgramEntry> = {}): ProgramEntry => ({
  name: "word_count",
  description: "Counts words.",
  command: "/usr/bin/env",
  args: [],
  ...more,
});
const programOk = (entry: ProgramEntry) => checkProgram(t, entry, [], "local") === undefined;
const fixed = (n: number): ProgramArg[] => Array.from({ length: n }, (_, i) => ({ value: `-${i}` }));

// Folders must exist on this computer to be saved.
const folderRoot = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-limits-"));
const folders = (n: number): FolderEntry[] =>
  Array.from({ length: n }, (_, i) => {
    const dir = path.join(folderRoot, `f${i}`);
    fs.mkdirSync(dir, { recursive: true });
    return { path: dir, mode: "read", description: "" };
  });
const foldersOk = (list: FolderEntry[]) =>
  list.length <= kLimits.folders && list.every((f, i) => checkFolder(t, f, list.slice(0, i)) === undefined);

const connection = (name: string, more: Partial<PostgresEntry> = {}): PostgresEntry => ({
  name,
  description: "",
  host: "db.example.com",
  port: 5432,
  database: "shop",
  user: "ann",
  ssl: "verify",
  changes: false,
  password_id: "",
  ...more,
});
const connections = (n: number) => Array.from({ length: n }, (_, i) => connection(`db${i}`));
const postgresOk = (list: PostgresEntry[]) =>
  list.length <= kLimits.postgres && list.every((c, i) => checkPostgres(t, c, list.slice(0, i)) === undefined);

const links = (n: number): SiteEntry[] =>
  Array.from({ length: n }, (_, i) => ({ address: `https://news${i}.example.com/`, description: "News." }));
const sitesOk = (list: SiteEntry[]) => list.length <= kLimits.siteEntries && checkSites(t, "news", list) === undefined;

const script = (more: Partial<SkillScript> = {}): SkillScript => ({ name: "forecast", command: "python3 f.py", description: "", ...more });
const skillOk = (name: string, scripts: SkillScript[] = [], description = "d") =>
  checkSkill(t, { name, description, instructions: "i", scripts }, true) === undefined;

// [case, the page accepts it, the route's request]
const rows: [string, boolean, Send][] = [
  ["agent name of 30", agentNameValid("a" + a(29, "-")), createAgent("a" + a(29, "-"), "Ann")],
  ["agent name of 31", agentNameValid(a(31)), createAgent(a(31), "Ann")],
  ["agent name with a capital", agentNameValid("Ann"), createAgent("Ann", "Ann")],
  ["agent name with a dot", agentNameValid("ann.b"), createAgent("ann.b", "Ann")],
  ["agent name starting with a digit", agentNameValid("1ann"), createAgent("1ann", "Ann")],
  ["agent name padded", agentNameValid(" ann "), createAgent(" ann ", "Ann")],
  ["label of 60 emoji", labelValid(a(kLimits.label, "🐙")), createAgent("label-emoji", a(kLimits.label, "🐙"))],
  ["label of 61", labelValid(a(kLimits.label + 1)), createAgent("label-long", a(kLimits.label + 1))],
  ["label of 60 padded", labelValid(` ${a(kLimits.label)}  `), createAgent("label-padded", ` ${a(kLimits.label)}  `)],
  ["blank label", labelValid("  "), createAgent("label-blank", "  ")],
  ["label of two lines", labelValid("a\nb"), createAgent("label-lines", "a\nb")],
  ["instructions of 50,000", !instructionsTooLong(a(kLimits.instructions, "é")), putConfig({ instructions: a(kLimits.instructions, "é") })],
  ["instructions of 50,001", !instructionsTooLong(a(kLimits.instructions + 1)), putConfig({ instructions: a(kLimits.instructions + 1) })],
  ["home name of 100", homeNameValid(a(kLimits.homeName, "é")), putConfig({ home_name: a(kLimits.homeName, "é") })],
  ["home name of 101", homeNameValid(a(kLimits.homeName + 1)), putConfig({ home_name: a(kLimits.homeName + 1) })],
  ["home name of 100 padded", homeNameValid(` ${a(kLimits.homeName)} `), putConfig({ home_name: ` ${a(kLimits.homeName)} ` })],
  ["home name of two lines", homeNameValid("a\nb"), putConfig({ home_name: "a\nb" })],
  ["skill name of 40", skillOk("s" + a(39, "-")), createSkill({ name: "s" + a(39, "-") })],
  ["skill name of 41", skillOk(a(41, "s")), createSkill({ name: a(41, "s") })],
  ["skill name with a capital", skillOk("Weather"), createSkill({ name: "Weather" })],
  ["skill description of two lines", skillOk("two", [], "a\nb"), createSkill({ name: "two", description: "a\nb" })],
  [
    "script name of 40",
    skillOk("sc", [script({ name: "s" + a(39, "_") })]),
    createSkill({ name: "sc", scripts: [script({ name: "s" + a(39, "_") })] }),
  ],
  [
    "script name with a hyphen",
    skillOk("sc", [script({ name: "fore-cast" })]),
    createSkill({ name: "sc", scripts: [script({ name: "fore-cast" })] }),
  ],
  [
    "program name of 40",
    programOk(program({ name: "p" + a(39, "_") })),
    putConfig({ local_programs: [program({ name: "p" + a(39, "_") })] }),
  ],
  ["program name of 41", programOk(program({ name: a(41, "p") })), putConfig({ local_programs: [program({ name: a(41, "p") })] })],
  ["program name with a capital", programOk(program({ name: "Word" })), putConfig({ local_programs: [program({ name: "Word" })] })],
  [
    "blank name with a hyphen",
    programOk(program({ args: [{ param: "a-b", description: "" }] })),
    putConfig({ local_programs: [program({ args: [{ param: "a-b", description: "" }] })] }),
  ],
  [
    "two blanks of one name",
    programOk(
      program({
        args: [
          { param: "f", description: "" },
          { param: "f", description: "" },
        ],
      }),
    ),
    putConfig({
      local_programs: [
        program({
          args: [
            { param: "f", description: "" },
            { param: "f", description: "" },
          ],
        }),
      ],
    }),
  ],
  [
    "30 arguments",
    programOk(program({ args: fixed(kLimits.args) })),
    putConfig({ local_programs: [program({ args: fixed(kLimits.args) })] }),
  ],
  [
    "31 arguments",
    programOk(program({ args: fixed(kLimits.args + 1) })),
    putConfig({ local_programs: [program({ args: fixed(kLimits.args + 1) })] }),
  ],
  [
    "description of 1,000",
    programOk(program({ description: a(kLimits.description, "é") })),
    putConfig({ local_programs: [program({ description: a(kLimits.description, "é") })] }),
  ],
  [
    "description of 1,001",
    programOk(program({ description: a(kLimits.description + 1) })),
    putConfig({ local_programs: [program({ description: a(kLimits.description + 1) })] }),
  ],
  ["database name of 63 with a space", sqliteNameValid("1 " + a(61)), putConfig({ sqlite_database: "1 " + a(61) })],
  ["database name of 64", sqliteNameValid(a(64)), putConfig({ sqlite_database: a(64) })],
  ["database name starting with a hyphen", sqliteNameValid("-notes"), putConfig({ sqlite_database: "-notes" })],
  ["connection name of 30", postgresOk([connection("d" + a(29, "_"))]), putConfig({ postgres_databases: [connection("d" + a(29, "_"))] })],
  ["connection name of 31", postgresOk([connection(a(31, "d"))]), putConfig({ postgres_databases: [connection(a(31, "d"))] })],
  ["10 connections", postgresOk(connections(kLimits.postgres)), putConfig({ postgres_databases: connections(kLimits.postgres) })],
  ["11 connections", postgresOk(connections(kLimits.postgres + 1)), putConfig({ postgres_databases: connections(kLimits.postgres + 1) })],
  ["20 folders", foldersOk(folders(kLimits.folders)), putConfig({ folders: folders(kLimits.folders) })],
  ["21 folders", foldersOk(folders(kLimits.folders + 1)), putConfig({ folders: folders(kLimits.folders + 1) })],
  ["20 site links", sitesOk(links(kLimits.siteEntries)), putConfig({ news_sites: links(kLimits.siteEntries) })],
  ["21 site links", sitesOk(links(kLimits.siteEntries + 1)), putConfig({ news_sites: links(kLimits.siteEntries + 1) })],
];

const bin = process.env.QUORVIA_PAGE_SERVER_BIN;

describe.skipIf(!bin)("the page's limits and the backend's routes", () => {
  let server: Server & { child: unknown };

  beforeAll(async () => {
    server = await startServer(bin, [], "page_server_listening");
  }, 60000);

  afterAll(() => {
    stopServer(server);
    fs.rmSync(folderRoot, { recursive: true, force: true });
  });

  it("accept and refuse the same edge cases", async () => {
    const disagree: string[] = [];
    const outcomes = new Set<boolean>();
    for (const [name, page, send] of rows) {
      const route = await send(server);
      outcomes.add(route);
      if (route !== page) disagree.push(`${name}: page ${page ? "accepts" : "refuses"}, route ${route ? "accepts" : "refuses"}`);
    }
    expect(disagree).toEqual([]);
    expect(outcomes.size, "some cases accepted and some refused").toBe(2);
  }, 120000);
});
