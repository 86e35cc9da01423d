// Routes of the agent settings panel: an agent's detail and its saves, the models it may chat with, and the
// desktops it may live on.
import { apiGet, apiPut, seg } from "./client";

// An agent's stored configuration: the settings form reads the keys it edits and passes every other through.
export type Config = Record<string, unknown>;

export type TlsMode = "verify" | "require" | "disable";

export interface PostgresEntry {
  name: string;
  description: string;
  host: string;
  port: number;
  database: string;
  user: string;
  ssl: TlsMode;
  changes: boolean;
  password_id: string;
  password?: string; // only when the person typed one; never read back from a configuration
}

export interface AgentDetail {
  agent_name: string;
  id?: string | null;
  config: Config;
  creator?: string | null;
  creator_name?: string | null;
  updated_at?: string | null;
  revision?: number | null; // the copy's revision; null for the built-in agent's defaults
}

export const getAgent = (name: string) => apiGet<AgentDetail>(`/agent/agents/${seg(name)}`);
// With `revision` (the detail's), a save based on a copy that changed since is refused (`isStale`).
export const putAgent = (name: string, config: Config, revision?: number | null) =>
  apiPut<AgentDetail>(`/agent/agents/${seg(name)}`, revision === undefined ? { config } : { config, revision });

export interface ModelOption {
  id: string;
  label: string;
}

export interface ProviderModels {
  provider: string;
  label: string;
  configured: boolean;
  models: ModelOption[];
  via?: string | null;
}

export const getModels = (cloud: boolean) => apiGet<{ providers?: ProviderModels[] }>("/api/v1/chat/models" + (cloud ? "?home=cloud" : ""));

export const getThisDesktop = () => apiGet<{ install_id: string; name?: string }>("/api/v1/desktops/this");
export { getDesktops, type Desktop } from "./home";
