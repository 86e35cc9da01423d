import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountStore } from "../../account/accountStore";
import { i18n, initLanguage } from "../../i18n";
import { ConnectTab } from "./ConnectTab";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

// The page without a shell reaches the routes by fetch: this answers them in the backend's shapes, from the
// stored settings and a scripted account; the local server's status never comes when `localHangs` is set.
function backend(stored: Record<string, unknown>, signedIn: boolean, localHangs = false) {
  const puts: unknown[] = [];
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200 });
  vi.stubGlobal("fetch", async (path: string, init: RequestInit) => {
    if (path === "/api/v1/account") return json({ signed_in: signedIn, mcp_url: "https://cloud.example/mcp", mcp_connected: false });
    if (path === "/api/v1/config/mcp-local") {
      if (localHangs) return new Promise(() => undefined);
      return json({ url: "http://127.0.0.1:8790/mcp", base: "http://127.0.0.1:8790", local: "http://127.0.0.1:8790", error: "" });
    }
    if (init.method === "PUT") {
      const patch = JSON.parse(String(init.body));
      puts.push(patch);
      stored = { ...stored, ...patch };
    }
    return json(stored);
  });
  return puts;
}

let root: Root;
let host: HTMLElement;

async function show(agent = "ann") {
  await act(async () =>
    root.render(
      <I18nextProvider i18n={i18n}>
        <ConnectTab agent={agent} />
      </I18nextProvider>,
    ),
  );
  await act(async () => undefined);
}

const toggle = (name: string) => host.querySelector(`[role="switch"][aria-label="${name}"]`) as HTMLButtonElement;
const signInLinks = () => [...host.querySelectorAll("a")].filter((a) => a.textContent === "Sign in with your Quorvia account to use this.");

describe("connect tab", () => {
  beforeEach(() => {
    void i18n.changeLanguage("en");
    accountStore.store.set({ busy: false, openFailed: false });
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.unstubAllGlobals();
  });

  it("keeps a signed-out person from switching the relay on, and points to the sign-in", async () => {
    const puts = backend({ mcp_relay_enabled: false }, false);
    await show();
    expect(toggle("Through Quorvia Cloud").disabled).toBe(true);
    expect(toggle("On this computer").disabled).toBe(false);
    const links = signInLinks();
    expect(links.map((a) => [a.getAttribute("href"), a.dataset.trackLabel])).toEqual([
      ["#/profile", "MCP sign in"],
      ["#/profile", "MCP local sign in"],
    ]);
    await act(async () => toggle("Through Quorvia Cloud").click());
    expect(puts).toEqual([]);
  });

  it("lets a signed-out person switch the relay off, and asks for sign-in where the local server needs it", async () => {
    const puts = backend({ mcp_relay_enabled: true, mcp_local_enabled: true, mcp_local_auth: false }, false);
    await show();
    // Sign-in off and no forwarding domain: nothing on this computer asks for a sign-in.
    expect(signInLinks().map((a) => a.dataset.trackLabel)).toEqual(["MCP sign in"]);
    expect(host.textContent).toContain("https://cloud.example/mcp/ann");
    await act(async () => toggle("Through Quorvia Cloud").click());
    expect(puts).toEqual([{ mcp_relay_enabled: false }]);
    expect(toggle("Through Quorvia Cloud").disabled).toBe(true);
    await act(async () => toggle("Require Quorvia sign-in").click());
    expect(signInLinks().map((a) => a.dataset.trackLabel)).toEqual(["MCP sign in", "MCP local sign in"]);
  });

  it("shows the local server starting until its status comes", async () => {
    backend({ mcp_local_enabled: true }, true, true);
    await show();
    expect(host.textContent).toContain("Starting…");
    expect(host.textContent).not.toContain("/mcp/ann");
  });
});
