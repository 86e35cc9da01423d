// Routes of the "Connect AI app" tab: the MCP members of the system settings and the local MCP server's status.
import { apiGet, apiPut } from "./client";

// The system settings' MCP members as stored; absent members take their defaults when read.
export interface McpSettingsAnswer {
  mcp_relay_enabled?: unknown;
  mcp_local_enabled?: unknown;
  mcp_local_auth?: unknown;
  mcp_local_port?: unknown;
  mcp_local_forward?: unknown;
  [field: string]: unknown;
}

export type McpSettingsPatch =
  | { mcp_relay_enabled: boolean }
  | { mcp_local_enabled: boolean }
  | { mcp_local_auth: boolean }
  | { mcp_local_port: number }
  | { mcp_local_forward: string };

export const getMcpSettings = () => apiGet<McpSettingsAnswer>("/api/v1/config/system-settings");
export const putMcpSetting = (patch: McpSettingsPatch) => apiPut<McpSettingsAnswer>("/api/v1/config/system-settings", patch);

// The local server's status: every member "" while it does not run (`error` "" when there is none).
export interface McpLocalStatus {
  url?: string;
  base?: string;
  local?: string;
  error?: string;
}
export const getMcpLocal = () => apiGet<McpLocalStatus>("/api/v1/config/mcp-local");
