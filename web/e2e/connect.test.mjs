// The "Connect AI app" tab of the agent settings panel against `page_server`'s real settings routes and local
// MCP server, with MCP's own TypeScript client (tests/peers/mcp) connecting to the address the tab shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { callRoute, freePort, newPage as openPage, shots, withPageServer } from "./support.mjs";

const peers = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../tests/peers/mcp");

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);

const settings = () => api("GET", "/api/v1/config/system-settings");

// The SDK client's view of an MCP server: its tools, and what loading a skill answered.
function sdkClient(url) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ["sdk_client.mjs", url], { cwd: peers, timeout: 60000 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout)),
    );
  });
}

const suite = withPageServer({ before, after }, [], async () => {
  // The built-in agent gets one skill, so that the MCP server has tools to list; a second agent shows the
  // settings are shared and the addresses are not.
  await api("POST", "/api/v1/skills", { name: "demo", description: "Says hello", instructions: "Greet.", scripts: [] });
  const { config } = await api("GET", "/agent/agents/quorvia");
  await api("PUT", "/agent/agents/quorvia", { config: { ...config, skills: ["demo"] } });
  await api("POST", "/agent/agents", { name: "ann-b", label: "Ann B" });
  // The server starts on a port nobody uses rather than on the shared default one.
  await api("PUT", "/api/v1/config/system-settings", { mcp_local_port: await freePort() });
});

const newPage = (t) => openPage(suite.browser, t, { permissions: ["clipboard-read", "clipboard-write"] });

async function openTab(t, agent) {
  const page = await newPage(t);
  const puts = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && r.url().endsWith("/api/v1/config/system-settings")) puts.push(r.postDataJSON());
  });
  await page.goto(suite.server.base + "/#/home?settings=mcp" + (agent ? `&agent=${agent}` : ""));
  const tab = page.getByRole("dialog");
  await tab.getByText("Let your own AI app", { exact: false }).waitFor();
  return { page, tab, puts };
}

const field = (tab, label) => tab.getByRole("group", { name: label }).locator("code");
const kAddress = "Add this address as an MCP server (HTTP) in your AI app:";
const kCommand = "Claude Code command:";

test("on this computer: the agent's address and command, a port typed or refused, sign-in off for the SDK client, a domain trimmed", async (t) => {
  const { page, tab, puts } = await openTab(t);
  const local = tab.getByRole("switch", { name: "On this computer" });
  assert.equal(await local.getAttribute("aria-checked"), "false");
  await local.click();
  await tab.getByRole("switch", { name: "On this computer", checked: true }).waitFor();
  assert.deepEqual(puts, [{ mcp_local_enabled: true }]);
  assert.equal((await settings()).mcp_local_enabled, true);
  const first = (await settings()).mcp_local_port;
  await field(tab, kAddress).getByText(`http://127.0.0.1:${first}/mcp/quorvia`, { exact: true }).waitFor({ timeout: 120000 });

  // Only digits go in; a port below 1024 is refused without a request, on leaving and on Enter.
  const port = tab.getByRole("textbox", { name: "Port" });
  await port.fill("");
  await port.pressSequentially("8x0");
  assert.equal(await port.inputValue(), "80");
  await port.press("Tab");
  await tab.getByText("Choose a port from 1024 to 65535.").waitFor();
  assert.equal(await port.getAttribute("aria-invalid"), "true");
  await port.focus();
  await port.press("Enter");
  assert.equal(puts.length, 1);

  const chosen = await freePort();
  await port.fill(String(chosen));
  assert.equal(await tab.getByText("Choose a port from 1024 to 65535.").count(), 0);
  await port.press("Enter");
  const address = `http://127.0.0.1:${chosen}/mcp/quorvia`;
  await field(tab, kAddress).getByText(address, { exact: true }).waitFor({ timeout: 120000 });
  await field(tab, kCommand).getByText(`claude mcp add --transport http quorvia ${address}`, { exact: true }).waitFor();
  await tab.getByText("Ready: AI apps on this computer can connect.").waitFor();
  assert.deepEqual(puts.slice(1), [{ mcp_local_port: chosen }]);
  await tab.getByRole("group", { name: kCommand }).getByRole("button", { name: "Copy" }).click();
  await tab.getByRole("group", { name: kCommand }).getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `claude mcp add --transport http quorvia ${address}`);

  // Sign-in is required by default; the SDK client brings no token, so the test turns it off first.
  await tab.getByRole("switch", { name: "Require Quorvia sign-in" }).click();
  await tab.getByText("Sign-in is off: any program on this computer can use these tools.").waitFor();
  assert.equal((await settings()).mcp_local_auth, false);
  const seen = await sdkClient(address);
  assert.deepEqual(seen.tools, ["load_skill", "skill_read_file"]);
  assert.equal(seen.load.isError, false);

  // A domain typed with spaces around is saved trimmed (and stored as its address); leaving it unchanged
  // sends nothing. Forwarded callers must still sign in, which the texts now say.
  const domain = tab.getByRole("textbox", { name: "Forwarding domain" });
  await domain.fill("  mcp.example.com  ");
  await domain.press("Tab");
  await field(tab, kAddress).getByText("https://mcp.example.com/mcp/quorvia", { exact: true }).waitFor({ timeout: 120000 });
  assert.deepEqual(puts.slice(-1), [{ mcp_local_forward: "mcp.example.com" }]);
  assert.equal((await settings()).mcp_local_forward, "https://mcp.example.com");
  assert.equal(await domain.inputValue(), "https://mcp.example.com");
  const count = puts.length;
  await domain.focus();
  await domain.press("Tab");
  await domain.focus();
  await domain.press("Enter");
  assert.equal(puts.length, count);
  await tab
    .getByText(
      "Sign-in is off for programs on this computer only: AI apps that come through https://mcp.example.com must still sign in with the Quorvia account signed in here.",
    )
    .waitFor();
  await tab.getByText("Ready: AI apps that reach your forwarding domain can connect.").waitFor();
  await tab.getByRole("button", { name: "About On this computer" }).click();
  await tab.getByText("Anyone on the internet who can reach https://mcp.example.com can try to connect", { exact: false }).waitFor();
  await tab.getByText("it asks you to sign in with your Quorvia account", { exact: false }).waitFor();
  if (shots) await page.screenshot({ path: path.join(shots, "connect-local.png") });
});

test("through the cloud: the relay's address for the agent and its state", async (t) => {
  const { page, tab, puts } = await openTab(t);
  await tab.getByRole("switch", { name: "Through Quorvia Cloud" }).click();
  await tab.getByRole("switch", { name: "Through Quorvia Cloud", checked: true }).waitFor();
  assert.deepEqual(puts, [{ mcp_relay_enabled: true }]);
  const { mcp_url: relay } = await api("GET", "/api/v1/account");
  await field(tab, "Add this address as a custom connector (MCP server) in your AI app:")
    .getByText(`${relay}/quorvia`, { exact: true })
    .waitFor();
  await tab.getByText(/^(Ready: calls from your AI apps reach this computer\.|Connecting to Quorvia Cloud…)$/).waitFor();
  if (shots) await page.screenshot({ path: path.join(shots, "connect-relay.png") });
  await tab.getByRole("switch", { name: "Through Quorvia Cloud" }).click();
  await tab.getByRole("switch", { name: "Through Quorvia Cloud", checked: false }).waitFor();
  assert.equal((await settings()).mcp_relay_enabled, false);
});

test("two agents show the same settings and their own addresses, and every control has a name", async (t) => {
  const stored = await settings();
  const addresses = [];
  for (const agent of ["quorvia", "ann-b"]) {
    const { tab, page } = await openTab(t, agent === "quorvia" ? undefined : agent);
    await tab.getByRole("switch", { name: "On this computer", checked: stored.mcp_local_enabled }).waitFor();
    await tab.getByRole("switch", { name: "Require Quorvia sign-in", checked: stored.mcp_local_auth }).waitFor();
    assert.equal(await tab.getByRole("textbox", { name: "Port" }).inputValue(), String(stored.mcp_local_port));
    assert.equal(await tab.getByRole("textbox", { name: "Forwarding domain" }).inputValue(), stored.mcp_local_forward);
    const address = field(tab, kAddress);
    await address.getByText(`/mcp/${agent}`, { exact: false }).waitFor({ timeout: 120000 });
    addresses.push(await address.textContent());
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll('[role="dialog"] :is(button, input, a, [role="switch"])')]
        .filter((el) => {
          const labels = el instanceof HTMLInputElement ? [...(el.labels ?? [])].map((l) => l.textContent).join("") : "";
          return !(el.getAttribute("aria-label") || labels || el.getAttribute("title") || el.textContent?.trim());
        })
        .map((el) => el.outerHTML.slice(0, 120)),
    );
    assert.deepEqual(unnamed, []);
  }
  assert.deepEqual(addresses, [`https://mcp.example.com/mcp/quorvia`, `https://mcp.example.com/mcp/ann-b`]);
});
