// The Tools tab's editors against `page_server --postgres --docker`: a real PostgreSQL server for the
// connection test, a fake Docker Engine for the containers and their files, and the fake cloud for what a
// save stores there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { callRoute, newPage as openPage, shots, withPageServer } from "./support.mjs";

let postgres; // {port, user, password, database}
let cloud; // {url, token}

// The "name=value" pairs of the line that starts with `head`.
function printed(head) {
  const line = suite.server
    .output()
    .split("\n")
    .find((l) => l.startsWith(`${head} `));
  assert.ok(line, `page_server printed no "${head}" line`);
  return Object.fromEntries(
    line
      .slice(head.length + 1)
      .split(" ")
      .map((pair) => pair.split("=")),
  );
}

const suite = withPageServer({ before, after }, ["--postgres", "--docker"], async () => {
  postgres = printed("postgres");
  cloud = printed("fake_cloud");
});

const newPage = (t, options) => openPage(suite.browser, t, options);

const call = (method, route, body) => callRoute(suite.server.base, method, route, body);

async function seed(name, config) {
  await call("POST", "/agent/agents", { name, label: name });
  return call("PUT", `/agent/agents/${name}`, { config: { label: name, ...config } });
}

async function openTools(page, name) {
  await page.goto(`${suite.server.base}/#/home?settings=tools&agent=${name}`);
  const panel = page.getByRole("dialog", { name: `${name}'s settings` });
  await panel.getByRole("tab", { name: /^Installed tools/ }).waitFor();
  return panel;
}

async function addFromLibrary(panel, tab, kind) {
  await panel.getByRole("tab", { name: "Tool library" }).click();
  await panel.getByRole("tablist", { name: "Tool library" }).getByRole("tab", { name: tab }).click();
  await panel.getByRole("button", { name: `Add ${kind}` }).click();
}

async function saveBar(page) {
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Unsaved changes").waitFor({ state: "detached" });
}

// Every key path of a JSON value whose last key is `key`.
function keysNamed(value, key, at = "") {
  if (typeof value !== "object" || value === null) return [];
  return Object.entries(value).flatMap(([k, v]) => [
    ...(k === key ? [`${at}.${k}`] : []),
    ...keysNamed(typeof v === "string" && v.startsWith("{") ? JSON.parse(v) : v, key, `${at}.${k}`),
  ]);
}

test("a PostgreSQL connection: the real server's version, no request for port 70000, and the password kept off the cloud", async (t) => {
  await seed("pg", {});
  const page = await newPage(t);
  const tests = [];
  page.on("request", (r) => r.url().endsWith("/api/v1/config/postgres/test") && tests.push(r.postDataJSON()));
  const panel = await openTools(page, "pg");
  await addFromLibrary(panel, "Database", "PostgreSQL");

  const editor = page.getByRole("dialog", { name: "New PostgreSQL connection" });
  await editor.getByRole("textbox", { name: "Name" }).fill("shop");
  await editor.getByRole("textbox", { name: "Database" }).fill(postgres.database);
  await editor.getByRole("textbox", { name: "Host" }).fill("127.0.0.1");
  await editor.getByRole("textbox", { name: "User" }).fill(postgres.user);
  await editor.getByLabel("Password").fill(postgres.password);
  // The server's certificate is its own: encrypted, not verified.
  await editor.getByRole("combobox", { name: "TLS" }).selectOption("require");
  await editor.getByText("Encrypted, but anyone answering at that address is accepted").waitFor();

  const port = editor.getByRole("textbox", { name: "Port" });
  assert.equal(await port.inputValue(), "5432");
  await port.fill("70000");
  await editor.getByRole("button", { name: "Test connection" }).click();
  await editor.getByText("The port is a number from 1 to 65535.").waitFor();
  assert.equal(tests.length, 0);

  await port.fill(postgres.port);
  await editor.getByRole("button", { name: "Test connection" }).click();
  await editor.getByText(/^Connected: PostgreSQL 15\./).waitFor();
  assert.equal(await editor.getByText("The port is a number from 1 to 65535.").count(), 0);
  assert.equal(tests.length, 1);
  assert.deepEqual(tests[0], {
    agent: "pg",
    connection: {
      name: "shop",
      description: "",
      host: "127.0.0.1",
      port: Number(postgres.port),
      database: postgres.database,
      user: postgres.user,
      ssl: "require",
      changes: false,
      password_id: "",
      password: postgres.password,
    },
  });
  if (shots) await page.screenshot({ path: path.join(shots, "editor-postgres.png") });
  await editor.getByRole("button", { name: "Add tool" }).click();
  await saveBar(page);
  const saved = (await call("GET", "/agent/agents/pg")).config.postgres_databases[0];
  assert.match(saved.password_id, /^[0-9a-f]{32}$/);
  assert.equal("password" in saved, false);

  // Changing it with the password left empty keeps the saved one, by its id only.
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().endsWith("/agent/agents/pg") && puts.push(r.postDataJSON()));
  await panel.getByRole("tab", { name: /^Installed tools/ }).click();
  await panel.getByRole("button", { name: "Change shop" }).click();
  const change = page.getByRole("dialog", { name: "Change the PostgreSQL connection" });
  const password = change.getByLabel("Password");
  assert.equal(await password.inputValue(), "");
  assert.equal(await password.getAttribute("placeholder"), "Saved — leave empty to keep it");
  await change.getByRole("textbox", { name: "What it holds (optional)" }).fill("Orders");
  // The test reaches the server with the saved password.
  await change.getByRole("button", { name: "Test connection" }).click();
  await change.getByText(/^Connected: PostgreSQL 15\./).waitFor();
  assert.equal("password" in tests[1].connection, false);
  assert.equal(tests[1].connection.password_id, saved.password_id);
  await change.getByRole("button", { name: "Save" }).click();
  await saveBar(page);
  const sent = puts[0].config.postgres_databases[0];
  assert.equal("password" in sent, false);
  assert.equal(sent.password_id, saved.password_id);
  const kept = (await call("GET", "/agent/agents/pg")).config.postgres_databases[0];
  assert.equal(kept.password_id, saved.password_id);
  assert.equal(kept.description, "Orders");

  // The fake cloud's own items, read as the desktop reads them.
  const response = await fetch(`${cloud.url}/api/v1/configs`, { headers: { Authorization: `Bearer ${cloud.token}` } });
  const { items } = await response.json();
  const item = items.find((i) => i.kind === "agent" && i.name === "pg");
  assert.ok(item);
  assert.ok(JSON.stringify(item).includes(saved.password_id));
  assert.deepEqual(keysNamed(item, "password"), []);
  assert.equal(JSON.stringify(item).includes(postgres.password), false);
});

test("a container program: the containers, the file browser over the fake engine's files, and the checks", async (t) => {
  await seed("boxes", {
    docker_access: true,
    container_programs: [{ name: "old_tool", description: "Was here", command: "/bin/true", args: [], container: "gone" }],
  });
  const page = await newPage(t);
  const panel = await openTools(page, "boxes");

  // A container that is no longer there is still shown, and the entry still saves.
  await panel.getByRole("button", { name: "Change old_tool" }).click();
  let editor = page.getByRole("dialog", { name: "Change the container program tool" });
  const containerOf = (e) => e.getByRole("combobox", { name: "Container" });
  await editor.getByRole("option", { name: "gone (not found now)" }).waitFor({ state: "attached" });
  assert.equal(await containerOf(editor).inputValue(), "gone");
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached" });

  await addFromLibrary(panel, "Docker", "Run in a container");
  editor = page.getByRole("dialog", { name: "New container program tool" });
  await editor.getByRole("option", { name: "web — python:3.12 (running)" }).waitFor({ state: "attached" });
  await containerOf(editor).selectOption("old-worker");
  await editor.getByText("This container is not running: start it before Quorvia uses the tool.").waitFor();
  await containerOf(editor).selectOption("web");
  assert.equal(await editor.getByText("This container is not running").count(), 0);

  await editor.getByRole("button", { name: "Browse files…" }).click();
  const files = editor.getByRole("region", { name: "Files in web" });
  const up = files.getByRole("button", { name: "Up one folder" });
  const at = files.locator("code");
  assert.equal(await up.isDisabled(), true);
  await files.getByRole("button", { name: "etc" }).click();
  await files.getByText("This folder is empty.").waitFor();
  await up.click();
  await files.getByRole("button", { name: "usr" }).click();
  // "bin" is a link: it opens as the folder it leads to.
  await files.getByRole("button", { name: "bin" }).click();
  await files.getByRole("button", { name: "python3" }).waitFor();
  assert.equal(await at.textContent(), "/usr/bin/");
  if (shots) await page.screenshot({ path: path.join(shots, "editor-container.png") });
  await up.click();
  await files.getByRole("button", { name: "local" }).waitFor();
  assert.equal(await at.textContent(), "/usr");
  await up.click();
  await files.getByRole("button", { name: "etc" }).waitFor();
  assert.equal(await at.textContent(), "/");
  await files.getByRole("button", { name: "usr" }).click();
  await files.getByRole("button", { name: "bin" }).click();
  // "python" is a link to a file: listing it fails, so it is chosen.
  await files.getByRole("button", { name: "python", exact: true }).click();
  await files.waitFor({ state: "detached" });
  const program = editor.getByRole("textbox", { name: "Program" });
  assert.equal(await program.inputValue(), "/usr/bin/python");
  // Browsing again starts at the program's folder, here a link to a folder, which the listing follows.
  await editor.getByRole("button", { name: "Browse files…" }).click();
  await files.getByRole("button", { name: "python3" }).waitFor();
  assert.equal(await at.textContent(), "/usr/bin");
  await files.getByRole("button", { name: "Close" }).click();

  const name = editor.getByRole("textbox", { name: "Tool name" });
  await editor.getByRole("textbox", { name: "What it does" }).fill("Runs a script");
  await editor.getByRole("button", { name: "Add argument" }).click();
  await editor.getByRole("button", { name: "Add argument" }).click();
  for (const n of [1, 2]) {
    const arg = editor.getByRole("group", { name: `Argument ${n}` });
    await arg.getByRole("combobox", { name: "Kind of argument" }).selectOption("blank");
    await arg.getByRole("textbox", { name: "Blank's name" }).fill("path");
  }
  assert.equal(await editor.getByRole("group", { name: "What runs" }).locator("code").textContent(), "/usr/bin/python <path> <path>");
  const problem = editor.getByRole("alert");
  const cases = [
    ["a".repeat(41), "The tool name is lowercase letters, digits and _, starting with a letter (up to 40)."],
    ["old_tool", "There is already a tool named old_tool."],
    ["run_script", "Two blanks are named path."],
  ];
  for (const [typed, text] of cases) {
    await name.fill(typed);
    await editor.getByRole("button", { name: "Add tool" }).click();
    assert.equal(await problem.textContent(), text);
  }
  await editor.getByRole("group", { name: "Argument 2" }).getByRole("button", { name: "Remove argument 2" }).click();
  await name.press("Enter");
  await editor.waitFor({ state: "detached" });
  await saveBar(page);
  const stored = (await call("GET", "/agent/agents/boxes")).config.container_programs;
  assert.deepEqual(stored[1], {
    name: "run_script",
    description: "Runs a script",
    command: "/usr/bin/python",
    args: [{ param: "path", description: "" }],
    container: "web",
  });
  assert.equal(stored[0].container, "gone");
});

test("a local program's command line splits into the program and fixed arguments", async (t) => {
  await seed("runner", {});
  const page = await newPage(t);
  const panel = await openTools(page, "runner");
  await addFromLibrary(panel, "Local File & Folder", "Run local program");
  const editor = page.getByRole("dialog", { name: "New local program tool" });
  await editor.getByRole("textbox", { name: "Program" }).fill(`wc -l "two words"`);
  await editor.getByText("This looks like a whole command line. Program takes only the program (wc);").waitFor();
  await editor.getByRole("button", { name: "Split into program and arguments" }).click();
  assert.equal(await editor.getByRole("textbox", { name: "Program" }).inputValue(), "wc");
  assert.equal(await editor.getByRole("group", { name: "What runs" }).locator("code").textContent(), "wc -l two words");
  assert.equal(await editor.getByRole("group", { name: "Argument 2" }).getByRole("textbox", { name: "Text" }).inputValue(), "two words");
  if (shots) {
    await editor.getByRole("textbox", { name: "Tool name" }).fill("line_count");
    await page.screenshot({ path: path.join(shots, "editor-local.png") });
  }
  // Escape closes the editor and leaves the panel open.
  await page.keyboard.press("Escape");
  await editor.waitFor({ state: "detached" });
  await panel.waitFor();
});

test("a folder is added in its editor and saved through the save bar", async (t) => {
  await seed("files", {});
  const where = path.join(suite.server.home, "reports");
  fs.mkdirSync(where, { recursive: true });
  const page = await newPage(t);
  const panel = await openTools(page, "files");
  await addFromLibrary(panel, "Local File & Folder", "Local Folder");
  const editor = page.getByRole("dialog", { name: "New local folder" });
  const field = editor.getByRole("textbox", { name: "Folder" });
  await field.fill("reports");
  await editor.getByRole("button", { name: "Add tool" }).click();
  await editor.getByText("Give the folder's full path, or choose it with Browse….").waitFor();
  await field.fill(` ${where} `);
  await editor.getByRole("radio", { name: /^Read and write/ }).check();
  await editor.getByRole("textbox", { name: "What it holds (optional)" }).fill("Quarterly reports");
  if (shots) await page.screenshot({ path: path.join(shots, "editor-folder.png") });
  await editor.getByRole("button", { name: "Add tool" }).click();
  await editor.waitFor({ state: "detached" });
  await saveBar(page);
  const stored = await call("GET", "/agent/agents/files");
  assert.deepEqual(stored.config.folders, [{ path: where, mode: "write", description: "Quarterly reports" }]);
});

test("website links: the browser step can wait, the second of two equal links is refused, and the list is saved", async (t) => {
  await seed("sites", { browser_access: false });
  const page = await newPage(t);
  const panel = await openTools(page, "sites");
  await addFromLibrary(panel, "Website", "Website");
  const step = page.getByRole("dialog", { name: "Set up Website" });
  await step.getByText("Which browser do you use?").waitFor();
  await step.getByRole("button", { name: "Set up the browser later" }).click();

  const editor = page.getByRole("dialog", { name: "Set up Website" });
  await editor.getByText("Quorvia has no browser yet: it can open these links once one is set up under Browser access.").waitFor();
  assert.equal(await editor.getByRole("button", { name: "Suggest from my bookmarks" }).isDisabled(), true);
  const first = editor.getByRole("group", { name: "Website 1" });
  await first.getByRole("textbox", { name: "Link" }).fill("http://intranet.example.com/wiki");
  await first.getByRole("textbox", { name: "What it is for" }).fill("Team wiki");
  await editor.getByRole("button", { name: "Add another website" }).click();
  const second = editor.getByRole("group", { name: "Website 2" });
  await second.getByRole("textbox", { name: "Link" }).fill(" http://intranet.example.com/wiki ");
  await second.getByRole("textbox", { name: "What it is for" }).fill("Again");
  await editor.getByRole("button", { name: "Add tool" }).click();
  assert.equal(await editor.getByRole("alert").textContent(), "Website 2: that link is already in the list.");
  if (shots) await page.screenshot({ path: path.join(shots, "editor-site.png") });
  await second.getByRole("button", { name: "Remove Website 2" }).click();
  await editor.getByRole("button", { name: "Add tool" }).click();
  await editor.waitFor({ state: "detached" });
  await saveBar(page);
  const stored = await call("GET", "/agent/agents/sites");
  assert.deepEqual(stored.config.websites, [{ description: "Team wiki", address: "http://intranet.example.com/wiki" }]);
});
