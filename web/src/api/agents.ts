// Routes of the agent settings panel: an agent's detail and its saves, the models it may chat with, and the
// desktops it may live on.
import type { Config } from "../agents/config";
import { apiGet, apiPut, seg } from "./client";

export interface AgentDetail {
  agent_name: string;
  id?: string | null;
  config: Config;
  creator?: string | null;
  creator_name?: string | null;
  updated_at?: string | null;
}

export const getAgent = (name: string) => apiGet<AgentDetail>(`/agent/agents/${seg(name)}`);
export const putAgent = (name: string, config: Config) => apiPut<AgentDetail>(`/agent/agents/${seg(name)}`, { config });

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
