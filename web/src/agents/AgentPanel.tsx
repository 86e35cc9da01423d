// The dialog over Home where one agent is configured: loads the agent, shows its settings form on the
// chosen tab, and saves and deletes through the agents' routes.
import { useCallback, useEffect, useRef, useState } from "react";
import { getAgent, putAgent, type AgentDetail } from "../api/agents";
import { errorText } from "../api/client";
import { Avatar } from "../avatars/Avatar";
import { kBuiltInAgent } from "../chat/transcript";
import { ErrorBox } from "../ui/ErrorBox";
import type { PanelTab } from "../platform/route";
import { hasUnsavedEdits } from "../ui/unsaved";
import { refreshAgents, removeAgent } from "../home/stores";
import type { Role } from "../platform/constants";
import { SkillsTab } from "../skills/SkillsTab";
import type { Config } from "./config";
import { ConnectTab } from "./mcp/ConnectTab";
import { SettingsForm, type FormTab, type TabContext } from "./SettingsForm";
import { ToolsTab } from "./tools/ToolsTab";
import { Dialog } from "../ui/Dialog";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";
import { useConfirm } from "../ui/useConfirm";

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
  // Each reload reads the agent again and builds the form anew.
  const [generation, setGeneration] = useState(0);
  // The revision of the copy the form shows: the one loaded, then each saved one. Saves send it, so that
  // one based on a copy changed elsewhere meanwhile is refused rather than undoing that change.
  const revision = useRef<number | null | undefined>(undefined);
  const builtIn = agent === kBuiltInAgent;

  useEffect(() => {
    let live = true;
    setDetail(undefined);
    setError(undefined);
    getAgent(agent).then(
      (d) => {
        if (!live) return;
        revision.current = d.revision;
        setDetail(d);
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [agent, generation]);

  const reload = useCallback(() => setGeneration((g) => g + 1), []);

  const { ask, dialog: confirmDialog } = useConfirm();
  const askClose = useCallback(async () => {
    if (hasUnsavedEdits()) {
      const question = {
        title: t("common.confirm.unsaved"),
        text: t("agents.panel.confirmClose"),
        confirm: t("common.confirm.closeUnsaved"),
      };
      if (!(await ask(question))) return;
    }
    onClose();
  }, [onClose, t, ask]);

  const save = useCallback(
    async (config: Config) => {
      const answer = await putAgent(agent, config, revision.current);
      revision.current = answer.revision;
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
    <Dialog
      label={dialogLabel}
      title={
        <span className="block truncate" data-track-private="">
          {detail ? label : t("agents.panel.builtInTitle")}
        </span>
      }
      description={
        <p className="truncate text-xs">{builtIn ? t("agents.panel.subtitleBuiltIn") : t("agents.panel.subtitle", { name: agent })}</p>
      }
      icon={detail && <Avatar value={avatar} label={label} size={40} />}
      headerEnd={
        <Tooltip text={t("agents.panel.close")}>
          <button
            type="button"
            aria-label={t("agents.panel.close")}
            data-track-label="Quorvia settings close"
            onClick={() => void askClose()}
            className="rounded-md p-1.5 text-xl leading-none text-ink-muted hover:bg-stone-100 hover:text-stone-800 dark:hover:bg-stone-800 dark:hover:text-stone-100"
          >
            ×
          </button>
        </Tooltip>
      }
      onClose={() => void askClose()}
      closeOnBackdrop
      divided
      size="h-[min(88vh,860px)] max-w-[56rem]"
      bodyClassName="p-5"
    >
      {error ? (
        <ErrorBox text={error} />
      ) : !detail || !roleRead ? (
        <p className="text-ink-muted">{t("agents.panel.loading")}</p>
      ) : (
        <SettingsForm
          key={agent}
          detail={detail}
          role={role}
          email={email}
          save={save}
          remove={builtIn ? undefined : remove}
          reload={reload}
          tabs={kAgentTabs}
          tab={tab}
          onTab={(key) => onTab(key as PanelTab)}
          extraTabs={extraTabs}
        />
      )}
      {confirmDialog}
    </Dialog>
  );
}
