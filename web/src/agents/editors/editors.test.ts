import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { tables } from "../../i18n";
import type { FolderEntry, PostgresEntry, ProgramEntry, SiteEntry } from "../config";
import { checkFolder, checkPostgres, checkProgram, checkSites, portOf } from "./checks";
import { splitCommandLine } from "./commandLine";
import { entryPath, folderOf } from "./paths";

const en = i18next.createInstance();
void en.init({ resources: { en: { translation: tables().en } }, lng: "en", initAsync: false, interpolation: { escapeValue: false } });
const t = en.t;

describe("the program field's command line", () => {
  it("splits into words by white space and quotes, without escapes", () => {
    const cases: [string, string[]][] = [
      ["wc", ["wc"]],
      ["  wc   -l  -w ", ["wc", "-l", "-w"]],
      [`grep "two words" file`, ["grep", "two words", "file"]],
      [`echo 'it"s' x`, ["echo", 'it"s', "x"]],
      [`a"b c"d`, ["ab cd"]],
      [`printf "" x`, ["printf", "", "x"]],
      [`C:\\Tools\\run.exe \\n`, ["C:\\Tools\\run.exe", "\\n"]],
      [`say "unclosed rest`, ["say", "unclosed rest"]],
      ["", []],
    ];
    for (const [text, words] of cases) expect(splitCommandLine(text), text).toEqual(words);
  });
});

describe("container paths", () => {
  it("goes up one folder and names entries", () => {
    const up: [string, string][] = [
      ["/usr/bin/", "/usr"],
      ["/usr/bin", "/usr"],
      ["/usr", "/"],
      ["/", "/"],
      ["python3", "/"],
    ];
    for (const [path, folder] of up) expect(folderOf(path), path).toBe(folder);
    expect(entryPath("/", "usr")).toBe("/usr");
    expect(entryPath("/usr/bin/", "env")).toBe("/usr/bin/env");
  });
});

const program = (patch: Partial<ProgramEntry> = {}): ProgramEntry => ({
  name: "word_count",
  description: "Counts words",
  command: "/usr/bin/wc",
  args: [],
  ...patch,
});

describe("program checks", () => {
  it("answers the first problem, in order", () => {
    const others = [program({ name: "taken" })];
    const cases: [string, ProgramEntry, "local" | "container", string | undefined][] = [
      ["fine", program({ name: "  word_count ", args: [{ value: "-w" }, { param: "file", description: "" }] }), "local", undefined],
      ["no container", program({ container: " " }), "container", "Choose the container it runs in."],
      ["container gone now", program({ container: "old-box" }), "container", undefined],
      [
        "capital letter",
        program({ name: "Word" }),
        "local",
        "The tool name is lowercase letters, digits and _, starting with a letter (up to 40).",
      ],
      [
        "41 characters",
        program({ name: "a".repeat(41) }),
        "local",
        "The tool name is lowercase letters, digits and _, starting with a letter (up to 40).",
      ],
      ["40 characters", program({ name: "a".repeat(40) }), "local", undefined],
      ["name taken", program({ name: "taken" }), "local", "There is already a tool named taken."],
      ["1,001 characters", program({ description: "é".repeat(1001) }), "local", "Say what it does (up to 1000 characters)."],
      ["blank description", program({ description: "  " }), "local", "Say what it does (up to 1000 characters)."],
      ["no program", program({ command: " " }), "local", "Choose the program to run."],
      [
        "bad blank",
        program({ args: [{ param: "File", description: "" }] }),
        "local",
        "A blank's name is lowercase letters, digits and _, starting with a letter.",
      ],
      [
        "two blanks, one name",
        program({ args: [{ param: "path", description: "" }, { value: "x" }, { param: " path ", description: "" }] }),
        "local",
        "Two blanks are named path.",
      ],
      ["empty fixed", program({ args: [{ value: "" }] }), "local", "A fixed argument needs some text, or remove it."],
      ["long fixed", program({ args: [{ value: "x".repeat(1001) }] }), "local", "A fixed argument is at most 1000 characters."],
    ];
    for (const [what, entry, kind, want] of cases) {
      expect(checkProgram(t, entry, others, kind), what).toBe(want);
    }
  });
});

describe("folder checks", () => {
  const folder = (path: string, description = ""): FolderEntry => ({ path, mode: "read", description });
  it("takes full paths of this computer, each folder once", () => {
    const others = [folder("/home/ann/docs/")];
    const cases: [FolderEntry, string | undefined][] = [
      [folder(" /srv/data "), undefined],
      [folder("docs"), "Give the folder's full path, or choose it with Browse…."],
      [folder("~/docs"), "Give the folder's full path, or choose it with Browse…."],
      // The backend runs on this computer, where a drive letter is no full path.
      [folder("C:\\Users\\ann"), "Give the folder's full path, or choose it with Browse…."],
      [folder("/home/ann//./docs"), "That folder is already added."],
      [folder("/srv", "x".repeat(1001)), "Say what it holds in at most 1000 characters."],
    ];
    for (const [entry, want] of cases) expect(checkFolder(t, entry, others), entry.path).toBe(want);
  });
});

describe("PostgreSQL checks", () => {
  const connection = (patch: Partial<PostgresEntry> = {}): PostgresEntry => ({
    name: "sales",
    description: "",
    host: "db.example.com",
    port: 5432,
    database: "shop",
    user: "ann",
    ssl: "verify",
    changes: false,
    password_id: "",
    ...patch,
  });
  it("answers the first problem, in order", () => {
    const others = [connection({ name: "orders" })];
    const cases: [string, PostgresEntry, string | undefined][] = [
      ["fine", connection(), undefined],
      [
        "31 characters",
        connection({ name: "a".repeat(31) }),
        "The name is a lowercase letter, then lowercase letters, digits or _, at most 30.",
      ],
      ["taken", connection({ name: "orders" }), "Another connection already has that name."],
      ["host with a space", connection({ host: "db host" }), "Give the server's host, like db.example.com (no spaces)."],
      ["host of 256", connection({ host: "h".repeat(256) }), "Give the server's host, like db.example.com (no spaces)."],
      ["port 70000", connection({ port: portOf("70000") }), "The port is a number from 1 to 65535."],
      ["port text", connection({ port: portOf("54x") }), "The port is a number from 1 to 65535."],
      ["port 0", connection({ port: portOf("0") }), "The port is a number from 1 to 65535."],
      ["database of 64", connection({ database: "d".repeat(64) }), "Give the database's name (no spaces)."],
      ["no user", connection({ user: " " }), "Give the user name (no spaces)."],
      ["long description", connection({ description: "x".repeat(1001) }), "Say what it holds in at most 1000 characters."],
    ];
    for (const [what, entry, want] of cases) expect(checkPostgres(t, entry, others), what).toBe(want);
  });
});

describe("site checks", () => {
  const site = (address: string, description = "Work"): SiteEntry => ({ address, description });
  it("answers the first problem, naming the entry", () => {
    const cases: [Parameters<typeof checkSites>[1], SiteEntry[], string | undefined][] = [
      ["website", [], "Add at least one link."],
      ["website", [site(" http://intranet.example.com/wiki ")], undefined],
      ["website", [site("ftp://example.com")], "Website 1: give a link that starts with https://."],
      ["website", [site("https://a.example.com/x y")], "Website 1: give a link that starts with https://."],
      ["news", [site("https://bbc.com"), site(" https://bbc.com ")], "News site 2: that link is already in the list."],
      ["travel", [site("https://kayak.com", " ")], "Travel site 1: say what it is for."],
      ["calendar", [site("https://c.example.com", "x".repeat(1001))], "Calendar 1: say what it is for."],
      ["gmail", [site("https://mail.google.com/mail/u/0/")], undefined],
      ["gmail", [site("https://gmail.com")], "Gmail 1: give a link that starts with https://mail.google.com/."],
      // An address stands for its inbox, as the backend opens it.
      [
        "gmail",
        [site("ann@example.com"), site("https://mail.google.com/mail/u/ann@example.com/")],
        "Gmail 2: that link is already in the list.",
      ],
    ];
    for (const [kind, entries, want] of cases) expect(checkSites(t, kind, entries), `${kind} ${entries.map((e) => e.address)}`).toBe(want);
  });
});
