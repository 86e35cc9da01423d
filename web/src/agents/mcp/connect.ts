// The rules of the "Connect AI app" tab that need no screen: the settings read with their defaults, the
// addresses an AI app is given, the port rule and which sign-in texts apply.
import type { McpSettingsAnswer } from "../../api/mcp";

export interface McpSettings {
  relay: boolean;
  local: boolean;
  auth: boolean;
  port: number;
  forward: string;
}

export const kDefaultPort = 8790;
// The ports the settings route accepts: below 1024 needs privileges on most systems.
export const kPortRange = { min: 1024, max: 65535 } as const;

export function readMcpSettings(answer: McpSettingsAnswer): McpSettings {
  const port = answer.mcp_local_port;
  return {
    relay: answer.mcp_relay_enabled === true,
    local: answer.mcp_local_enabled === true,
    auth: answer.mcp_local_auth !== false,
    port: typeof port === "number" && Number.isInteger(port) ? port : kDefaultPort,
    forward: typeof answer.mcp_local_forward === "string" ? answer.mcp_local_forward : "",
  };
}

const withoutTrailingSlash = (base: string) => base.replace(/\/+$/, "");

// The relay's address for one agent; "" when the account status names no relay.
export function cloudAddress(mcpUrl: unknown, agent: string): string {
  if (typeof mcpUrl !== "string" || mcpUrl === "") return "";
  return `${withoutTrailingSlash(mcpUrl)}/${encodeURIComponent(agent)}`;
}

// The local server's address for one agent; undefined while the server has no base (not running yet).
export function localAddress(base: string | undefined, agent: string): string | undefined {
  if (!base) return undefined;
  return `${withoutTrailingSlash(base)}/mcp/${encodeURIComponent(agent)}`;
}

export function claudeCommand(agent: string, address: string): string {
  return `claude mcp add --transport http ${agent} ${address}`;
}

export const digitsOnly = (text: string) => text.replace(/\D/g, "");

export type PortChoice = { kind: "same" } | { kind: "invalid" } | { kind: "save"; port: number };

// What leaving the port field does with its text.
export function portChoice(text: string, saved: number): PortChoice {
  const port = /^\d+$/.test(text) ? Number(text) : NaN;
  if (port === saved) return { kind: "same" };
  if (!Number.isInteger(port) || port < kPortRange.min || port > kPortRange.max) return { kind: "invalid" };
  return { kind: "save", port };
}

// Which texts the local server's rows show. Callers that come through a forwarding domain must always sign
// in, so with a domain the sign-in forms apply whatever the setting says, and turning sign-in off only
// frees programs on this computer.
export interface LocalTexts {
  add: "addSignIn" | "addNoKey";
  reach: "domainSignIn" | "localSignIn" | "localOpen";
  authOff: "offForwarded" | "offLocal";
  signInLink: boolean;
  ready: "readyForwarded" | "readyLocal";
}

export function localTexts(forward: string, auth: boolean, signedIn: boolean): LocalTexts {
  const forwarded = forward !== "";
  const signInRequired = auth || forwarded;
  return {
    add: signInRequired ? "addSignIn" : "addNoKey",
    reach: forwarded ? "domainSignIn" : auth ? "localSignIn" : "localOpen",
    authOff: forwarded ? "offForwarded" : "offLocal",
    signInLink: signInRequired && !signedIn,
    ready: forwarded ? "readyForwarded" : "readyLocal",
  };
}
