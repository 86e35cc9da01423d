import { ToolRow } from "../agents/tools/toolRow";
import { Avatar } from "../avatars/Avatar";
import { Icon, IconButton } from "../ui/icons";
import type { AgentEntry } from "../home/stores";
import { SkillActionRow, SkillDialog } from "../skills/ActionRow";
import { useSkillsLibrary, type Skill, type SkillsLibrary as Logic } from "../skills/library";
import { AddMenu } from "./AddMenu";
import { openAgentSettings } from "./openSettings";
import { useAgentConfigs } from "./useAgentConfigs";
import { offersOfSkill, usersOfSkill, type Configs } from "./uses";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

function UsedBy({ users }: { users: AgentEntry[] }) {
  const { t } = useTranslation();
  if (users.length === 0) {
    return (
      <p data-track-private="" className="mt-2 text-xs text-ink-muted">
        {t("library.unused")}
      </p>
    );
  }
  return (
    <div data-track-private="" className="mt-2 flex flex-wrap items-center gap-1.5 text-xs text-ink-muted">
      <span>{t("library.usedBy")}</span>
      {users.map((agent) => (
        <Tooltip key={agent.name} text={t("library.openAgent", { name: agent.label })}>
          <button
            type="button"
            onClick={() => openAgentSettings(agent.name, "skills")}
            className="flex items-center gap-1 rounded-full border border-stone-200 px-1.5 py-0.5 text-stone-700 hover:bg-stone-100 dark:border-stone-700 dark:text-stone-200 dark:hover:bg-stone-800"
          >
            <span aria-hidden="true" className="inline-flex">
              <Avatar value={agent.avatar} label={agent.label} size={16} />
            </span>
            {agent.label}
          </button>
        </Tooltip>
      ))}
    </div>
  );
}

function SkillCard({ skill, logic, agents, configs }: { skill: Skill; logic: Logic; agents: AgentEntry[]; configs: Configs }) {
  const { t } = useTranslation();
  const name = skill.name;
  const line = skill.error || skill.description || "";
  const kept = (skill.files ?? []).filter((f) => f.local_only).length;
  return (
    <ToolRow
      icon={<Icon name="book" size={22} className="text-violet-600 dark:text-violet-400" />}
      title={name}
      line={line}
      help={line}
      library
      actions={
        <>
          {!skill.error && <IconButton icon="pencil" label={t("agents.skills.edit", { name })} onClick={() => logic.setEditing(skill)} />}
          <IconButton icon="folder" label={t("agents.skills.reveal", { name })} onClick={() => skill.path && logic.reveal(skill.path)} />
          <IconButton icon="trash" danger label={t("agents.skills.delete", { name })} onClick={() => void logic.remove(skill)} />
          {!skill.error && <AddMenu name={name} tab="skills" agents={offersOfSkill(name, agents, configs)} />}
        </>
      }
    >
      {skill.error ? (
        <p className="text-xs text-red-700 dark:text-red-400">{t("library.skills.unreadable")}</p>
      ) : (
        <p className="text-xs text-ink-muted">
          {t("agents.skills.counts", { files: skill.files?.length ?? 0, scripts: skill.scripts?.length ?? 0 })}
          {kept > 0 && " · " + t("agents.skills.keptHere", { count: kept })}
        </p>
      )}
      <UsedBy users={usersOfSkill(name, agents, configs)} />
    </ToolRow>
  );
}

// The person's skills library, with which agents have each skill; giving one to an agent opens its
// settings on Skills.
export function SkillsLibrary() {
  const { t } = useTranslation();
  const { agents, configs } = useAgentConfigs();
  const logic = useSkillsLibrary();
  const skills = logic.library?.skills ?? [];
  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm text-ink-muted">{t("library.skills.intro")}</p>
      <SkillActionRow logic={logic} />
      {logic.library && skills.length === 0 && <p className="text-sm text-ink-muted">{t("agents.skills.empty")}</p>}
      {skills.length > 0 && (
        <div data-track-private="" className="grid grid-cols-1 gap-4 md:grid-cols-2">
          {skills.map((skill) => (
            <SkillCard key={skill.name} skill={skill} logic={logic} agents={agents} configs={configs} />
          ))}
        </div>
      )}
      <p className="text-xs text-ink-muted">{t("agents.skills.privacy")}</p>
      <SkillDialog logic={logic} />
      {logic.confirmDialog}
    </div>
  );
}
