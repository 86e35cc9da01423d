// Routes of Home: conversations, chat turns, reminders, topics, agents and desktops.
import type { Images, PageMessage } from "./messages";
import { apiDelete, apiGet, apiPost, apiPut, seg } from "./client";

export const getConversation = (key: string) => apiGet<{ messages?: PageMessage[] }>(`/api/v1/conversations/${seg(key)}`);
// The newest `count` messages (at most 1000) and how many the conversation holds.
export const getNewestMessages = (key: string, count: number) =>
  apiGet<{ messages?: PageMessage[]; total?: number }>(`/api/v1/conversations/${seg(key)}?tail=${count}`);
export const putConversation = (key: string, messages: PageMessage[]) => apiPut<unknown>(`/api/v1/conversations/${seg(key)}`, { messages });

export interface TurnAnswer {
  messages?: PageMessage[];
  stopped?: string | null;
  trimmed?: number;
  images?: Images;
  // The context window, in tokens, taken for a local server that does not state its own.
  assumed_window?: number;
}
export const postTurn = (agent: string, messages: PageMessage[], turnId: string) =>
  apiPost<TurnAnswer>(`/api/v1/chat/${seg(agent)}`, { messages, turn_id: turnId });
export const cancelTurn = (turnId: string) => apiPost<unknown>(`/api/v1/chat/turns/${seg(turnId)}/cancel`, {});

export interface DueReminder {
  id: string | number;
  text: string;
}
export const getDueReminders = () => apiGet<{ reminders?: DueReminder[] }>("/api/v1/reminders/due");
export const markDelivered = (id: string | number) =>
  apiPost<{ delivered?: boolean }>(`/api/v1/reminders/${seg(String(id))}/delivered`, {});

export interface Topic {
  id: string;
  name: string;
  position?: number;
  created_at?: string;
}
export const getTopics = () => apiGet<{ topics?: Topic[] }>("/api/v1/topics");
export const postTopic = (name: string) => apiPost<Topic>("/api/v1/topics", { name });
export const deleteTopic = (id: string) => apiDelete(`/api/v1/topics/${seg(id)}`);

export interface AgentRow {
  agent_name: string;
  label?: string | null;
  avatar?: string | null;
  home?: string | null;
}
export const getAgents = () => apiGet<{ rows?: AgentRow[] }>("/agent/agents");
export const postAgent = (name: string, label: string) =>
  apiPost<{ agent_name: string; config?: { label?: string; avatar?: string; home?: string } }>("/agent/agents", {
    name,
    label,
  });
export const deleteAgent = (name: string) => apiDelete(`/agent/agents/${seg(name)}`);

export interface Desktop {
  install_id: string;
  name?: string;
  status?: string;
  disconnected_at?: string | null;
  this?: boolean;
  os?: string | null;
  app_version?: string | null;
  closed_at?: string | null;
  last_seen?: string | null;
}
export const getDesktops = () => apiGet<{ desktops?: Desktop[] }>("/api/v1/desktops");
