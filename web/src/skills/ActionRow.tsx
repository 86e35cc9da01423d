import { useId, useRef, useState } from "react";
import { errorText } from "../api/client";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { EditorDialog } from "../home/EditorDialog";
import { checkSkill } from "./checks";
import { syncLine, type Skill, type SkillScript, type SkillsLibrary, type SyncState } from "./library";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

const kButton =
  "inline-flex items-center gap-1.5 rounded-md border border-stone-300 px-2.5 py-1 text-sm hover:bg-stone-100 disabled:opacity-60 dark:border-stone-600 dark:hover:bg-stone-800";
const kField =
  "w-full rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm font-normal focus:border-primary-500 focus:outline-none dark:border-stone-600 dark:bg-stone-800";

function SyncStateLine({ sync }: { sync: SyncState | null | undefined }) {
  const { t, i18n } = useTranslation();
  const line = syncLine(sync, i18n.language);
  return (
    <p className="flex flex-wrap items-center gap-1 text-xs text-ink-muted">
      {line.kind === "none" && t("agents.skills.notSynced")}
      {line.kind === "synced" && (
        <>
          <Icon name="check" size={14} />
          {t("agents.skills.synced", { time: line.time })}
          {line.failed.length > 0 && (
            <>
              <span aria-hidden="true">·</span>
              <span className="text-amber-700 dark:text-amber-400">
                {t("agents.skills.syncFailed", { count: line.failed.length, names: line.failed.join(", ") })}
              </span>
            </>
          )}
        </>
      )}
      {(line.kind === "signed_out" || line.kind === "unreachable") && (
        <>
          <Icon name="cloudOff" size={14} />
          {t(line.kind === "signed_out" ? "agents.skills.signedOut" : "agents.skills.unreachable")}
        </>
      )}
    </p>
  );
}

// "New skill", "Add a folder…", "Sync now", "Open the skills folder", the sync state and the error.
export function SkillActionRow({ logic }: { logic: SkillsLibrary }) {
  const { t } = useTranslation();
  const path = logic.library?.path;
  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap gap-2">
        <button type="button" className={kButton} data-track-label="Skill new" onClick={() => logic.setEditing("new")}>
          <Icon name="plus" size={16} />
          {t("agents.skills.newSkill")}
        </button>
        <button type="button" className={kButton} data-track-label="Skill add folder" onClick={() => void logic.addFolder()}>
          <Icon name="folder" size={16} />
          {t("agents.skills.addFolder")}
        </button>
        <button type="button" className={kButton} data-track-label="Skill sync" disabled={logic.syncing} onClick={() => void logic.sync()}>
          <Icon name="refresh" size={16} className={logic.syncing ? "animate-spin" : ""} />
          {t(logic.syncing ? "agents.skills.syncing" : "agents.skills.sync")}
        </button>
        {path !== undefined && (
          <button type="button" className={kButton} data-track-label="Skill open library" onClick={() => logic.reveal(path)}>
            <Icon name="folder" size={16} />
            {t("agents.skills.openLibrary")}
          </button>
        )}
      </div>
      {logic.library && <SyncStateLine sync={logic.library.sync} />}
      {logic.error && <ErrorBox text={logic.error} />}
    </div>
  );
}

const emptyScript = (): SkillScript => ({ name: "", command: "", description: "" });

function SkillForm({ logic, skill }: { logic: SkillsLibrary; skill?: Skill }) {
  const { t } = useTranslation();
  const isNew = skill === undefined;
  const [name, setName] = useState("");
  const [description, setDescription] = useState(skill?.description ?? "");
  const [instructions, setInstructions] = useState(skill?.instructions ?? "");
  const [scripts, setScripts] = useState<SkillScript[]>(skill?.scripts?.map((s) => ({ ...s })) ?? []);
  const [problem, setProblem] = useState<string>();
  const saving = useRef(false);
  const ids = useId();

  const setScript = (index: number, change: Partial<SkillScript>) =>
    setScripts(scripts.map((s, i) => (i === index ? { ...s, ...change } : s)));

  const save = async () => {
    if (saving.current) return;
    const body = {
      ...(isNew ? { name: name.trim() } : {}),
      description: description.trim(),
      instructions,
      scripts: scripts.map((s) => ({ name: s.name.trim(), command: s.command.trim(), description: s.description.trim() })),
    };
    const found = checkSkill(t, body, isNew);
    if (found) return setProblem(found);
    saving.current = true;
    setProblem(undefined);
    try {
      await logic.save(body);
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      saving.current = false;
    }
  };

  return (
    <EditorDialog
      title={t(isNew ? "agents.skills.dialog.newTitle" : "agents.skills.dialog.editTitle")}
      intro={t("agents.skills.dialog.intro")}
      problem={problem}
      saveLabel={t(isNew ? "agents.skills.dialog.make" : "agents.skills.dialog.save")}
      saveTrackLabel="Skill save"
      onSave={() => void save()}
      onClose={() => logic.setEditing(undefined)}
    >
      <div data-track-private="" className="flex flex-col gap-3">
        {isNew && (
          <div className="flex flex-col gap-1">
            <label className="flex flex-col gap-1 text-sm font-medium">
              {t("agents.skills.dialog.name")}
              <input
                autoFocus
                aria-describedby={`${ids}-name-help`}
                placeholder={t("agents.skills.dialog.namePlaceholder")}
                value={name}
                onChange={(e) => setName(e.target.value)}
                className={`${kField} font-mono`}
              />
            </label>
            <span id={`${ids}-name-help`} className="text-xs text-ink-muted">
              {t("agents.skills.dialog.nameHelp")}
            </span>
          </div>
        )}
        <label className="flex flex-col gap-1 text-sm font-medium">
          {t("agents.skills.dialog.description")}
          <input
            autoFocus={!isNew}
            placeholder={t("agents.skills.dialog.descriptionPlaceholder")}
            value={description}
            onChange={(e) => setDescription(e.target.value)}
            className={kField}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm font-medium">
          {t("agents.skills.dialog.instructions")}
          <textarea
            placeholder={t("agents.skills.dialog.instructionsPlaceholder")}
            value={instructions}
            onChange={(e) => setInstructions(e.target.value)}
            className={`${kField} min-h-[140px] font-mono`}
          />
        </label>
        <fieldset aria-describedby={`${ids}-scripts-help`} className="flex flex-col gap-2">
          <legend className="text-sm font-medium">{t("agents.skills.dialog.scripts")}</legend>
          <p id={`${ids}-scripts-help`} className="text-xs text-ink-muted">
            {t("agents.skills.dialog.scriptsHelp")}
          </p>
          {scripts.map((script, index) => (
            <div
              key={index}
              role="group"
              aria-label={script.name || t("agents.skills.dialog.scriptName")}
              className="flex flex-col gap-2 rounded-lg border border-stone-200 p-2 dark:border-stone-700"
            >
              <div className="flex items-end gap-2">
                <label className="flex flex-1 flex-col gap-1 text-xs font-medium">
                  {t("agents.skills.dialog.scriptName")}
                  <input
                    placeholder={t("agents.skills.dialog.scriptNamePlaceholder")}
                    value={script.name}
                    onChange={(e) => setScript(index, { name: e.target.value })}
                    className={`${kField} font-mono`}
                  />
                </label>
                <label className="flex flex-[2] flex-col gap-1 text-xs font-medium">
                  {t("agents.skills.dialog.command")}
                  <input
                    placeholder={t("agents.skills.dialog.commandPlaceholder")}
                    value={script.command}
                    onChange={(e) => setScript(index, { command: e.target.value })}
                    className={`${kField} font-mono`}
                  />
                </label>
                <Tooltip text={t("agents.skills.dialog.removeScript")}>
                  <button
                    type="button"
                    aria-label={t("agents.skills.dialog.removeScript")}
                    onClick={() => setScripts(scripts.filter((_, i) => i !== index))}
                    className="rounded-md p-1.5 text-ink-muted hover:bg-stone-100 hover:text-red-600 dark:hover:bg-stone-800"
                  >
                    <Icon name="trash" size={16} />
                  </button>
                </Tooltip>
              </div>
              <label className="flex flex-col gap-1 text-xs font-medium">
                {t("agents.skills.dialog.scriptDescription")}
                <input
                  placeholder={t("agents.skills.dialog.scriptDescriptionPlaceholder")}
                  value={script.description}
                  onChange={(e) => setScript(index, { description: e.target.value })}
                  className={kField}
                />
              </label>
            </div>
          ))}
          <button
            type="button"
            className={`${kButton} self-start`}
            data-track-label="Skill add script"
            onClick={() => setScripts([...scripts, emptyScript()])}
          >
            <Icon name="plus" size={16} />
            {t("agents.skills.dialog.addScript")}
          </button>
        </fieldset>
      </div>
    </EditorDialog>
  );
}

// The skill dialog, shown while `logic.editing` is set.
export function SkillDialog({ logic }: { logic: SkillsLibrary }) {
  if (logic.editing === undefined) return null;
  const skill = logic.editing === "new" ? undefined : logic.editing;
  return <SkillForm key={skill?.name ?? "\n"} logic={logic} skill={skill} />;
}
