// Page-wide stores that Home and other screens read: topics, agents, and the presence of desktops.
import { useEffect } from "react";
import { errorText } from "../api/client";
import * as api from "../api/home";
import type { Desktop, Topic } from "../api/home";
import type { Presence } from "../avatars/Avatar";
import { kBuiltInAgent } from "../chat/transcript";
import { currentLanguage } from "../i18n";
import { kCloudHome } from "../platform/constants";
import { createStore, useStore, type Store } from "../platform/store";

export interface AgentEntry {
  name: string;
  label: string;
  avatar: string;
  home: string;
}

export interface ListState<T> {
  items?: T[];
  error?: string;
}

// A list refreshed from one route; a refresh while one runs joins it, and a failure keeps the items.
function listStore<T>(fetch: () => Promise<T[]>): { store: Store<ListState<T>>; refresh: () => Promise<void> } {
  const store = createStore<ListState<T>>({});
  let running: Promise<void> | undefined;
  const refresh = () => {
    running ??= fetch()
      .then(
        (items) => store.set({ items }),
        (e: unknown) => store.set({ ...store.get(), error: errorText(e) }),
      )
      .finally(() => (running = undefined));
    return running;
  };
  return { store, refresh };
}

const topics = listStore(async () => (await api.getTopics()).topics ?? []);
export const topicsStore = topics.store;
export const refreshTopics = topics.refresh;

export async function addTopic(name: string): Promise<Topic> {
  const topic = await api.postTopic(name);
  topicsStore.set({ ...topicsStore.get(), items: [...(topicsStore.get().items ?? []), topic] });
  return topic;
}

export async function removeTopic(id: string): Promise<void> {
  await api.deleteTopic(id);
  const state = topicsStore.get();
  topicsStore.set({ ...state, items: state.items?.filter((t) => t.id !== id) });
}

export function entryOf(row: api.AgentRow): AgentEntry {
  const label = (row.label ?? "").trim();
  return { name: row.agent_name, label: label || row.agent_name, avatar: row.avatar ?? "", home: row.home ?? "" };
}

// A collator is dear to make (the first one loads the collation tables): it is made only when two labels
// are compared, and the last one made is kept for its language.
let collation: { language: string; collator: Intl.Collator } | undefined;

function collatorFor(language: string): Intl.Collator {
  if (collation?.language !== language) collation = { language, collator: new Intl.Collator(language) };
  return collation.collator;
}

// The built-in agent first, the others by label in the page language's collation.
export function sortAgents(entries: AgentEntry[], language = currentLanguage()): AgentEntry[] {
  return [...entries].sort((a, b) => {
    if (a.name === kBuiltInAgent || b.name === kBuiltInAgent) return a.name === kBuiltInAgent ? -1 : 1;
    return collatorFor(language).compare(a.label, b.label);
  });
}

const agents = listStore(async () => sortAgents(((await api.getAgents()).rows ?? []).map(entryOf)));
export const agentsStore = agents.store;
export const refreshAgents = agents.refresh;

export async function addAgent(name: string, label: string): Promise<AgentEntry> {
  const answer = await api.postAgent(name, label);
  const entry = entryOf({
    agent_name: answer.agent_name,
    label: answer.config?.label ?? label,
    avatar: answer.config?.avatar,
    home: answer.config?.home,
  });
  agentsStore.set({ ...agentsStore.get(), items: sortAgents([...(agentsStore.get().items ?? []), entry]) });
  return entry;
}

export async function removeAgent(name: string): Promise<void> {
  await api.deleteAgent(name);
  const state = agentsStore.get();
  agentsStore.set({ ...state, items: state.items?.filter((a) => a.name !== name) });
}

export interface PresenceState {
  desktops?: Desktop[];
  ok: boolean;
}

export const kPresencePollMs = 30000;

// The presence of an agent homed at `home`, or undefined when there is none to show.
export function presenceOf(home: string, state: PresenceState): Presence | undefined {
  if (home === "") return "online";
  if (home === kCloudHome) {
    if (!state.ok) return "offline";
    return state.desktops ? "online" : undefined;
  }
  if (!state.desktops) return undefined;
  const desktop = state.desktops.find((d) => d.install_id === home);
  if (!desktop) return "offline";
  return desktop.this === true || (desktop.status === "running" && !desktop.disconnected_at) ? "online" : "offline";
}

export interface PresenceDeps {
  fetch: () => Promise<Desktop[]>;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

// Desktops are fetched while at least one subscriber shows presence: at once, then every 30 s.
export class PresenceFeed {
  readonly store = createStore<PresenceState>({ ok: true });
  private subscribers = 0;
  private timer: unknown;

  constructor(private readonly deps: PresenceDeps) {}

  subscribe(): () => void {
    if (this.subscribers++ === 0) {
      void this.fetch();
      this.timer = this.deps.setInterval(() => void this.fetch(), kPresencePollMs);
    }
    let left = false;
    return () => {
      if (left) return;
      left = true;
      if (--this.subscribers === 0) this.deps.clearInterval(this.timer);
    };
  }

  private async fetch(): Promise<void> {
    try {
      this.store.set({ desktops: await this.deps.fetch(), ok: true });
    } catch {
      this.store.set({ ...this.store.get(), ok: false });
    }
  }
}

export const presenceFeed = new PresenceFeed({
  fetch: async () => (await api.getDesktops()).desktops ?? [],
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (handle) => window.clearInterval(handle as number),
});

// The presence state, fetched while the calling component is shown.
export function usePresence(): PresenceState {
  useEffect(() => presenceFeed.subscribe(), []);
  return useStore(presenceFeed.store);
}
