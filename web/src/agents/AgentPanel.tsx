// The modal over Home where one agent is configured: loads the agent, shows its settings form on the
// chosen tab, and saves and deletes through the agents' routes.
import { useCallback, useEffect, useRef, useState } from "react";
import { getAgent, putAgent, type AgentDetail } from "../api/agents";
import { errorText } from "../api/client";
import { Avatar } from "../avatars/Avatar";
import { kBuiltInAgent } from "../chat/transcript";
import { ErrorBox } from "../frame/ErrorBox";
import { useFocusTrap } from "../frame/focusTrap";
import type { PanelTab } from "../frame/route";
import { hasUnsavedEdits } from "../frame/unsaved";
import { refreshAgents, removeAgent } from "../home/stores";
import type { Role } from "../platform/constants";
import { SkillsTab } from "../skills/SkillsTab";
import type { Config } from "./config";
import { ConnectTab } from "./mcp/ConnectTab";
import { SettingsForm, type FormTab, type TabContext } from "./SettingsForm";
import { ToolsTab } from "./tools/ToolsTab";
import { useTranslation } from "../i18n";

const kAgentTabs: FormTab[] = [
  { key: "property", label: "agents.tabs.property" },
  { key: "tools", label: "agents.tabs.tools" },
  { key: "skills", label: "agents.tabs.skills" },
  { key: "instructions", label: "agents.tabs.instructions" },
  { key: "mcp", label: "agents.tabs.mcp" },
];

export interface AgentPanelProps {
  agent: string;
  tab: PanelTab;
  role: Role;
  email?: string;
  roleRead: boolean; // the person's role has been asked for
  onTab: (tab: PanelTab) => void;
  onClose: () => void;
  onDeleted: () => void;
}

export function AgentPanel({ agent, tab, role, email, roleRead, onTab, onClose, onDeleted }: AgentPanelProps) {
  const { t } = useTranslation();
  const [detail, setDetail] = useState<AgentDetail>();
  const [error, setError] = useState<string>();
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  const builtIn = agent === kBuiltInAgent;

  useEffect(() => {
    let live = true;
    setDetail(undefined);
    setError(undefined);
    getAgent(agent).then(
      (d) => live && setDetail(d),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [agent]);

  // Keyboard use starts inside the panel.
  useEffect(() => box.current?.focus(), []);

  const askClose = useCallback(() => {
    if (hasUnsavedEdits() && !window.confirm(t("agents.panel.confirmClose"))) return;
    onClose();
  }, [onClose, t]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      // A dialog opened over the panel handles its own Escape.
      const dialog = e.target instanceof Element ? e.target.closest("[role=dialog]") : null;
      if (dialog && dialog !== box.current) return;
      askClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [askClose]);

  const save = useCallback(
    async (config: Config) => {
      const answer = await putAgent(agent, config);
      setDetail(answer);
      if (!builtIn) void refreshAgents();
      return answer;
    },
    [agent, builtIn],
  );

  const remove = useCallback(async () => {
    await removeAgent(agent);
    onDeleted();
  }, [agent, onDeleted]);

  const label = (typeof detail?.config.label === "string" ? detail.config.label.trim() : "") || agent;
  const dialogLabel = builtIn ? t("agents.panel.builtInTitle") : t("agents.panel.title", { name: label });
  const avatar = typeof detail?.config.avatar === "string" ? detail.config.avatar : "";

  const extraTabs = {
    tools: ({ values, set, canEdit, inCloud }: TabContext) => (
      <ToolsTab values={values} set={set} agent={agent} canEdit={canEdit} inCloud={inCloud} />
    ),
    skills: ({ values, set, canEdit }: TabContext) => (
      <SkillsTab skills={values.skills} setSkills={(skills) => set({ skills })} canEdit={canEdit} />
    ),
    mcp: () => <ConnectTab agent={agent} />,
  };

  return (
    <div
      className="fixed inset-0 z-30 flex items-center justify-center bg-black/40 p-4"
      onMouseDown={(e) => e.target === e.currentTarget && askClose()}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={dialogLabel}
        tabIndex={-1}
        className="flex h-[min(88vh,860px)] w-[56rem] max-w-full flex-col overflow-hidden rounded-xl bg-white shadow-xl outline-none dark:bg-stone-900"
      >
        <header className="flex items-center gap-3 border-b border-stone-200 px-5 py-3 dark:border-stone-700">
          {detail && <Avatar value={avatar} label={label} size={40} />}
          <div className="min-w-0 flex-1">
            <h2 className="truncate text-lg font-semibold" data-track-private="">
              {detail ? label : t("agents.panel.builtInTitle")}
            </h2>
            <p className="truncate text-xs text-stone-500">
              {builtIn ? t("agents.panel.subtitleBuiltIn") : t("agents.panel.subtitle", { name: agent })}
            </p>
          </div>
          <button
            type="button"
            aria-label={t("agents.panel.close")}
            title={t("agents.panel.close")}
            data-track-label="Quorvia settings close"
            onClick={askClose}
            className="rounded-md p-1.5 text-xl leading-none text-stone-500 hover:bg-stone-100 hover:text-stone-800 dark:hover:bg-stone-800 dark:hover:text-stone-100"
          >
            ×
          </button>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto p-5">
          {error ? (
            <ErrorBox text={error} />
          ) : !detail || !roleRead ? (
            <p className="text-stone-500">{t("agents.panel.loading")}</p>
          ) : (
            <SettingsForm
              key={agent}
              detail={detail}
              role={role}
              email={email}
              save={save}
              remove={builtIn ? undefined : remove}
              tabs={kAgentTabs}
              tab={tab}
              onTab={(key) => onTab(key as PanelTab)}
              extraTabs={extraTabs}
            />
          )}
        </div>
      </div>
    </div>
  );
}
