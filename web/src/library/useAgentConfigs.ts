// The agents with their configurations, which both libraries read while they show.
import { useEffect, useState } from "react";
import type { Config } from "../agents/config";
import { getAgent } from "../api/agents";
import { agentsStore, refreshAgents, type AgentEntry } from "../home/stores";
import { kAppChanged } from "../platform/constants";
import { useStore } from "../platform/store";
import type { Configs } from "./uses";

export interface AgentConfigs {
  agents: AgentEntry[];
  configs: Configs;
  error?: string;
}

// Refreshes the agent list on showing and on every app change; each new list fetches every agent's
// configuration in parallel. An agent whose fetch fails is left out and so counts as having nothing;
// answers for a list that was replaced, or after the screen went, are dropped.
export function useAgentConfigs(): AgentConfigs {
  const { items, error } = useStore(agentsStore);
  const [configs, setConfigs] = useState<Configs>(new Map());

  // A list already in the store is fetched again first, so that its configurations are read only once.
  const [refreshed, setRefreshed] = useState(false);
  useEffect(() => {
    let shown = true;
    void refreshAgents().finally(() => shown && setRefreshed(true));
    const refresh = () => void refreshAgents();
    window.addEventListener(kAppChanged, refresh);
    return () => {
      shown = false;
      window.removeEventListener(kAppChanged, refresh);
    };
  }, []);

  useEffect(() => {
    if (!items || !refreshed) return;
    let current = true;
    const names = new Set(items.map((a) => a.name));
    setConfigs((before) => new Map([...before].filter(([name]) => names.has(name))));
    const settle = (name: string, config?: Config) => {
      if (!current) return;
      setConfigs((before) => {
        const next = new Map(before);
        if (config) next.set(name, config);
        else next.delete(name);
        return next;
      });
    };
    for (const { name } of items) {
      getAgent(name).then(
        (detail) => settle(name, detail.config ?? {}),
        () => settle(name),
      );
    }
    return () => {
      current = false;
    };
  }, [items, refreshed]);

  return { agents: items ?? [], configs, error };
}
