// The editor of a folder on this computer that the agent may read, or also write.
import { useState } from "react";
import { EditorDialog } from "../../home/EditorDialog";
import { chooseFolder } from "../../platform/bridge";
import type { FolderEntry } from "../config";
import { checkFolder, normaliseFolder } from "./checks";
import { Icon } from "../../ui/icons";
import { ignore, kField, kHint, kSmallButton } from "./fields";
import { FormRow } from "../../ui/FormRow";
import { useTranslation } from "../../i18n";

export interface FolderEditorProps {
  entry?: FolderEntry;
  others: FolderEntry[];
  onSave: (entry: FolderEntry) => void;
  onClose: () => void;
  fallbackFocus?: () => HTMLElement | null | undefined;
}

export function FolderEditor({ entry, others, onSave, onClose, fallbackFocus }: FolderEditorProps) {
  const { t } = useTranslation();
  const [path, setPath] = useState(entry?.path ?? "");
  const [mode, setMode] = useState<FolderEntry["mode"]>(entry?.mode ?? "read");
  const [description, setDescription] = useState(entry?.description ?? "");
  const [problem, setProblem] = useState<string>();

  const save = () => {
    const edited = { path, mode, description };
    const found = checkFolder(t, edited, others);
    if (found) return setProblem(found);
    onSave(normaliseFolder(edited));
  };

  return (
    <EditorDialog
      title={t(entry ? "agents.editors.folder.changeTitle" : "agents.editors.folder.newTitle")}
      intro={t("agents.editors.folder.intro")}
      problem={problem}
      saveLabel={t(entry ? "agents.editors.save" : "agents.editors.addTool")}
      saveTrackLabel="Folder save"
      onSave={save}
      onClose={onClose}
      fallbackFocus={fallbackFocus}
    >
      <FormRow label={t("agents.editors.folder.folder")}>
        <span className="flex gap-2">
          <input
            autoFocus
            data-track-private=""
            value={path}
            placeholder="/Users/me/Documents"
            spellCheck={false}
            onChange={(e) => setPath(e.target.value)}
            className={`${kField} font-mono`}
          />
          <button
            type="button"
            data-track-label="Folder browse"
            className={`${kSmallButton} flex shrink-0 items-center gap-1.5`}
            onClick={() => void chooseFolder().then((chosen) => chosen && setPath(chosen), ignore)}
          >
            <Icon name="folder" size={16} className="shrink-0" />
            {t("agents.editors.browse")}
          </button>
        </span>
      </FormRow>
      <fieldset className="flex flex-col gap-2">
        <legend className="mb-1 text-sm font-medium">{t("agents.editors.folder.permission")}</legend>
        {(["read", "write"] as const).map((m) => (
          <label key={m} className="flex items-start gap-2 text-sm">
            <input type="radio" name="folder-mode" checked={mode === m} onChange={() => setMode(m)} className="mt-1" />
            <span className="flex flex-col">
              <span className="font-medium">{t(`agents.editors.folder.${m}`)}</span>
              <span className={kHint}>{t(`agents.editors.folder.${m}Help`)}</span>
            </span>
          </label>
        ))}
      </fieldset>
      <FormRow label={t("agents.editors.folder.description")}>
        <textarea
          rows={2}
          value={description}
          placeholder={t("agents.editors.folder.descriptionPlaceholder")}
          onChange={(e) => setDescription(e.target.value)}
          className={kField}
        />
      </FormRow>
      <p className={kHint}>{t("agents.editors.folder.note")}</p>
    </EditorDialog>
  );
}
