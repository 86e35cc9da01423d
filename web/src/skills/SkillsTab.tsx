import { Icon, IconButton } from "../ui/icons";
import { SkillActionRow, SkillDialog } from "./ActionRow";
import { useSkillsLibrary, type Skill, type SkillsLibrary } from "./library";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

export interface SkillsTabProps {
  skills: string[];
  setSkills: (names: string[]) => void;
  canEdit: boolean;
}

interface SkillRowProps {
  skill: Skill;
  ticked: boolean;
  canEdit: boolean;
  onTick: (on: boolean) => void;
  logic: SkillsLibrary;
}

function SkillRow(props: SkillRowProps) {
  const { t } = useTranslation();
  const { skill, logic } = props;
  const name = skill.name;
  const keptHere = (skill.files ?? []).filter((f) => f.local_only).length;
  return (
    <li data-track-private="" className="flex items-start gap-3 rounded-lg border border-stone-200 px-3 py-2 dark:border-stone-700">
      <input
        type="checkbox"
        aria-label={t("agents.skills.give", { name })}
        checked={props.ticked}
        disabled={!props.canEdit || Boolean(skill.error)}
        onChange={(e) => props.onTick(e.target.checked)}
        className="mt-1"
      />
      <Icon name="skills" size={18} className="mt-0.5 shrink-0 text-ink-muted" />
      <div className="min-w-0 flex-1">
        <div className="break-all font-mono text-sm font-medium">{name}</div>
        {skill.error ? (
          <p className="text-sm text-red-700 dark:text-red-400">{skill.error}</p>
        ) : (
          <>
            <p className="break-words text-sm">{skill.description}</p>
            <p className="text-xs text-ink-muted">
              {t("agents.skills.counts", { files: skill.files?.length ?? 0, scripts: skill.scripts?.length ?? 0 })}
              {keptHere > 0 && ` · ${t("agents.skills.keptHere", { count: keptHere })}`}
            </p>
          </>
        )}
      </div>
      <div className="flex shrink-0 gap-0.5">
        {!skill.error && <IconButton icon="pencil" label={t("agents.skills.edit", { name })} onClick={() => logic.setEditing(skill)} />}
        {skill.path !== undefined && (
          <IconButton icon="folder" label={t("agents.skills.reveal", { name })} onClick={() => logic.reveal(skill.path as string)} />
        )}
        <IconButton icon="trash" label={t("agents.skills.delete", { name })} onClick={() => void logic.remove(skill)} />
      </div>
    </li>
  );
}

// The whole skills library with a box per skill: the ticked ones are this agent's skills.
export function SkillsTab({ skills, setSkills, canEdit }: SkillsTabProps) {
  const { t } = useTranslation();
  const logic = useSkillsLibrary({
    made: (name) => {
      if (canEdit && !skills.includes(name)) setSkills([...skills, name]);
    },
    deleted: (name) => {
      if (skills.includes(name)) setSkills(skills.filter((n) => n !== name));
    },
  });
  const library = logic.library;
  const known = new Set(library?.skills.map((s) => s.name));
  const missing = library ? skills.filter((name) => !known.has(name)) : [];
  const tick = (name: string, on: boolean) =>
    setSkills(on ? [...skills.filter((n) => n !== name), name] : skills.filter((n) => n !== name));

  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm text-stone-600 dark:text-stone-300">{t("agents.skills.intro")}</p>
      <SkillActionRow logic={logic} />
      {library && library.skills.length === 0 && <p className="text-sm text-ink-muted">{t("agents.skills.empty")}</p>}
      {library && library.skills.length > 0 && (
        <ul className="flex flex-col gap-2">
          {library.skills.map((skill) => (
            <SkillRow
              key={skill.name}
              skill={skill}
              ticked={skills.includes(skill.name)}
              canEdit={canEdit}
              onTick={(on) => tick(skill.name, on)}
              logic={logic}
            />
          ))}
        </ul>
      )}
      {missing.length > 0 && (
        <div className="flex flex-col gap-1.5">
          <p className="text-sm text-stone-600 dark:text-stone-300">{t("agents.skills.missing")}</p>
          <ul data-track-private="" className="flex flex-wrap gap-1.5">
            {missing.map((name) => (
              <li
                key={name}
                className="inline-flex items-center gap-1 rounded-full border border-stone-300 px-2 py-0.5 font-mono text-xs dark:border-stone-600"
              >
                {name}
                {canEdit && (
                  <Tooltip text={t("agents.skills.takeAway", { name })}>
                    <button
                      type="button"
                      aria-label={t("agents.skills.takeAway", { name })}
                      onClick={() => setSkills(skills.filter((n) => n !== name))}
                      className="rounded-full p-0.5 text-ink-muted hover:bg-stone-100 hover:text-stone-800 dark:hover:bg-stone-800 dark:hover:text-stone-200"
                    >
                      <Icon name="close" size={12} />
                    </button>
                  </Tooltip>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
      <p className="text-xs text-ink-muted">{t("agents.skills.privacy")}</p>
      <SkillDialog logic={logic} />
      {logic.confirmDialog}
    </div>
  );
}
