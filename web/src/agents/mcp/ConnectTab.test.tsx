import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { accountStore } from "../../account/accountStore";
import { fakeShell, mount, setUpMounting } from "../../testing/mount";
import { ConnectTab } from "./ConnectTab";

setUpMounting();

// The shell answers the routes in the backend's shapes, from the stored settings and a scripted account; the
// local server's status never comes when `localHangs` is set.
function backend(stored: Record<string, unknown>, signedIn: boolean, localHangs = false) {
  const puts: unknown[] = [];
  fakeShell({
    "GET /api/v1/account": [200, { signed_in: signedIn, mcp_url: "https://cloud.example/mcp", mcp_connected: false }],
    "GET /api/v1/config/mcp-local": () =>
      localHangs
        ? undefined
        : [200, { url: "http://127.0.0.1:8790/mcp", base: "http://127.0.0.1:8790", local: "http://127.0.0.1:8790", error: "" }],
    "*": ({ method, body }) => {
      if (method === "PUT") {
        puts.push(body);
        stored = { ...stored, ...(body as Record<string, unknown>) };
      }
      return [200, stored];
    },
  });
  return puts;
}

let host: HTMLElement;

async function show(agent = "ann") {
  host = (await mount(<ConnectTab agent={agent} />)).host;
}

const toggle = (name: string) => host.querySelector(`[role="switch"][aria-label="${name}"]`) as HTMLButtonElement;
const signInLinks = () => [...host.querySelectorAll("a")].filter((a) => a.textContent === "Sign in with your Quorvia account to use this.");

describe("connect tab", () => {
  beforeEach(() => {
    accountStore.store.set({ busy: false, openFailed: false });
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
