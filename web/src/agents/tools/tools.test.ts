import { describe, expect, it } from "vitest";
import { valuesOf, type EditedValues } from "../config";
import { sqliteNameValid } from "./sqliteName";
import {
  addPack,
  atLimit,
  firstConnectedBrowser,
  folderTitle,
  installedCount,
  libraryItems,
  packOn,
  programLine,
  removePack,
} from "./tools";

const base = (config: Record<string, unknown> = {}): EditedValues => valuesOf(config);
const folder = (path: string) => ({ path, mode: "read", description: "" });
const site = { description: "", address: "https://example.com" };

describe("installed tools", () => {
  it("counts the packs that are on, every list entry and each site kind with entries once", () => {
    const v = base({
      browser_devtools: true,
      sqlite_database: "",
      docker_access: true,
      local_programs: [
        { name: "a", command: "ls", args: [] },
        { name: "b", command: "ls", args: [] },
      ],
      container_programs: [{ name: "c", command: "ls", container: "box", args: [] }],
      folders: [folder("/a"), folder("/b")],
      postgres_databases: [{ name: "p", host: "h", database: "d", user: "u" }],
      gmail_accounts: [site, site, site],
      news_sites: [site],
    });
    expect(installedCount(v)).toBe(4 + 2 + 1 + 2 + 1 + 2);
    expect(installedCount(base({ browser_access: false, browser_devtools: true }))).toBe(0);
  });
});

describe("adding and removing packs", () => {
  it("switches the browser on with devtools and picks the given browser only when none is chosen", () => {
    const off = base({ browser_access: false });
    const added = { ...off, ...addPack(off, "devtools", "laptop-chrome") };
    expect([packOn(added, "browser"), packOn(added, "devtools"), added.browser]).toEqual([true, true, "laptop-chrome"]);
    const chosen = base({ browser: "work" });
    expect(addPack(chosen, "browser", "laptop-chrome")).toEqual({ browser_access: true, browser: "work" });
  });

  it("takes devtools away with the browser, and Docker's changes with Docker", () => {
    const v = base({ browser: "work", browser_devtools: true, docker_access: true, docker_changes: true });
    const noBrowser = { ...v, ...removePack("browser") };
    expect([packOn(noBrowser, "browser"), packOn(noBrowser, "devtools")]).toEqual([false, false]);
    // Switching the browser back on later does not bring devtools back with it.
    expect(packOn({ ...noBrowser, ...addPack(noBrowser, "browser") }, "devtools")).toBe(false);
    const noDocker = { ...v, ...removePack("docker") };
    expect([noDocker.docker_access, noDocker.docker_changes]).toEqual([false, false]);
  });

  it("counts an empty database name as the local database being on", () => {
    const v = base();
    const added = { ...v, ...addPack(v, "sqlite") };
    expect([added.sqlite_database, packOn(added, "sqlite")]).toEqual(["", true]);
    expect(packOn({ ...added, ...removePack("sqlite") }, "sqlite")).toBe(false);
  });

  it("picks the first connected browser machine by name", () => {
    const rows = [
      { name: "zeta", state: "connected", info: { kind: "browser" } },
      { name: "alpha", state: "unreachable", info: { kind: "browser" } },
      { name: "beta", state: "connected", info: { kind: "desktop" } },
      { name: "gamma", state: "connected", info: { kind: "browser" } },
      { name: "delta", state: "connected", info: null },
    ];
    expect(firstConnectedBrowser(rows)).toBe("gamma");
    expect(firstConnectedBrowser([])).toBe("");
  });
});

describe("the tool library", () => {
  const ids = (v: EditedValues, tab: Parameters<typeof libraryItems>[1]) => libraryItems(v, tab).map((i) => i.id);

  it("offers only what the agent does not have yet", () => {
    const v = base({ gmail_accounts: [site], sqlite_database: "notes" });
    expect(ids(v, "website")).toEqual(["devtools", "calendar", "travel", "news", "website"]);
    expect(ids(base({ browser_access: false }), "website")).toEqual([
      "browser",
      "devtools",
      "gmail",
      "calendar",
      "travel",
      "news",
      "website",
    ]);
    expect(ids(v, "database")).toEqual(["postgres"]);
    expect(ids(base(), "database")).toEqual(["sqlite", "postgres"]);
    expect(ids(v, "local")).toEqual(["folder", "local"]);
    expect(ids(v, "docker")).toEqual(["container"]);
    expect(ids(v, "more")).toEqual([]);
  });

  it("stops adding entries at each kind's limit", () => {
    const folders = (n: number) => Array.from({ length: n }, (_, i) => folder(`/f${i}`));
    const pg = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `p${i}`, host: "h", database: "d", user: "u" }));
    const cases: [Record<string, unknown>, Parameters<typeof atLimit>[1], boolean][] = [
      [{ folders: folders(19) }, "folder", false],
      [{ folders: folders(20) }, "folder", true],
      [{ postgres_databases: pg(9) }, "postgres", false],
      [{ postgres_databases: pg(10) }, "postgres", true],
      [{ websites: Array(20).fill(site) }, "website", false],
    ];
    for (const [config, kind, full] of cases) expect(atLimit(base(config), kind), `${kind}`).toBe(full);
  });
});

describe("entry rows", () => {
  it("show a program as it runs, blanks by name", () => {
    const args = [{ value: "-l" }, { param: "dir", description: "" }];
    expect(programLine({ name: "ls", description: "", command: "ls", args })).toBe("ls -l <dir>");
    expect(programLine({ name: "ls", description: "", command: "ls", args, container: "web" })).toBe("web: ls -l <dir>");
  });

  it("title a folder by its last path part", () => {
    const cases: [string, string][] = [
      ["/home/ann/Notes/", "Notes"],
      ["C:\\Users\\ann\\Docs", "Docs"],
      ["/", "/"],
    ];
    for (const [path, title] of cases) expect(folderTitle({ path, mode: "read", description: "" })).toBe(title);
  });
});

describe("database names", () => {
  it("accept what the backend stores, trimmed", () => {
    const cases: [string, boolean][] = [
      ["1 notes", true],
      ["my-notes_2", true],
      ["  notes  ", true],
      ["a".repeat(63), true],
      ["a".repeat(64), false],
      ["-notes", false],
      ["_notes", false],
      ["notes.db", false],
      ["", false],
      ["   ", false],
    ];
    for (const [name, valid] of cases) expect(sqliteNameValid(name), JSON.stringify(name)).toBe(valid);
  });
});
