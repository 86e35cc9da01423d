import { describe, expect, it } from "vitest";
import { claudeCommand, cloudAddress, digitsOnly, localAddress, localTexts, portChoice, readMcpSettings } from "./connect";

describe("connect rules", () => {
  it("read absent or malformed settings as their defaults", () => {
    expect(readMcpSettings({})).toEqual({ relay: false, local: false, auth: true, port: 8790, forward: "" });
    expect(
      readMcpSettings({
        mcp_relay_enabled: "true",
        mcp_local_enabled: 1,
        mcp_local_auth: 0,
        mcp_local_port: 9000.5,
        mcp_local_forward: null,
      }),
    ).toEqual({ relay: false, local: false, auth: true, port: 8790, forward: "" });
    expect(
      readMcpSettings({
        mcp_relay_enabled: true,
        mcp_local_enabled: true,
        mcp_local_auth: false,
        mcp_local_port: 9100,
        mcp_local_forward: "https://a.example",
      }),
    ).toEqual({ relay: true, local: true, auth: false, port: 9100, forward: "https://a.example" });
  });

  it("build each agent's addresses and the command", () => {
    const cases: [string, unknown, string | undefined, string, string | undefined][] = [
      // agent, mcp_url, base, cloud address, local address
      [
        "quorvia",
        "https://cloud.example/mcp",
        "http://127.0.0.1:8790",
        "https://cloud.example/mcp/quorvia",
        "http://127.0.0.1:8790/mcp/quorvia",
      ],
      [
        "ann b/é",
        "https://cloud.example/mcp//",
        "https://fw.example/",
        "https://cloud.example/mcp/ann%20b%2F%C3%A9",
        "https://fw.example/mcp/ann%20b%2F%C3%A9",
      ],
      ["ann", "", "", "", undefined],
      ["ann", undefined, undefined, "", undefined],
    ];
    for (const [agent, mcpUrl, base, cloud, local] of cases) {
      expect(cloudAddress(mcpUrl, agent), agent).toBe(cloud);
      expect(localAddress(base, agent), agent).toBe(local);
    }
    expect(claudeCommand("quorvia", "http://127.0.0.1:8790/mcp/quorvia")).toBe(
      "claude mcp add --transport http quorvia http://127.0.0.1:8790/mcp/quorvia",
    );
  });

  it("save only ports from 1024 to 65535 that differ from the saved one", () => {
    const cases: [string, number, ReturnType<typeof portChoice>][] = [
      ["8790", 8790, { kind: "same" }],
      ["08790", 8790, { kind: "same" }],
      ["80", 8790, { kind: "invalid" }],
      ["1023", 8790, { kind: "invalid" }],
      ["65536", 8790, { kind: "invalid" }],
      ["", 8790, { kind: "invalid" }],
      ["99999999999999999999", 8790, { kind: "invalid" }],
      ["1024", 8790, { kind: "save", port: 1024 }],
      ["65535", 8790, { kind: "save", port: 65535 }],
    ];
    for (const [text, saved, want] of cases) expect(portChoice(text, saved), text).toEqual(want);
    expect(digitsOnly(" 8a7-9.0 ")).toBe("8790");
  });

  it("take the sign-in forms whenever a forwarding domain is set, whatever the setting", () => {
    const cases: [string, boolean, boolean, ReturnType<typeof localTexts>][] = [
      // forward, auth, signed in
      ["", true, true, { add: "addSignIn", reach: "localSignIn", authOff: "offLocal", signInLink: false, ready: "readyLocal" }],
      ["", true, false, { add: "addSignIn", reach: "localSignIn", authOff: "offLocal", signInLink: true, ready: "readyLocal" }],
      ["", false, false, { add: "addNoKey", reach: "localOpen", authOff: "offLocal", signInLink: false, ready: "readyLocal" }],
      [
        "https://fw.example",
        true,
        true,
        { add: "addSignIn", reach: "domainSignIn", authOff: "offForwarded", signInLink: false, ready: "readyForwarded" },
      ],
      [
        "https://fw.example",
        false,
        true,
        { add: "addSignIn", reach: "domainSignIn", authOff: "offForwarded", signInLink: false, ready: "readyForwarded" },
      ],
      [
        "https://fw.example",
        false,
        false,
        { add: "addSignIn", reach: "domainSignIn", authOff: "offForwarded", signInLink: true, ready: "readyForwarded" },
      ],
    ];
    for (const [forward, auth, signedIn, want] of cases) {
      expect(localTexts(forward, auth, signedIn), `${forward} ${auth} ${signedIn}`).toEqual(want);
    }
  });
});
