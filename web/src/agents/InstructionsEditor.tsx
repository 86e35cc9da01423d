// The instructions (or a task's plan) in Markdown: written in a text box or previewed, counted under it.
// The form's save bar saves them with everything else.
import { useState } from "react";
import { agentLink, kMarkdownType } from "../chat/text/Markdown";
import { markdownElements } from "../chat/text/markdownTree";
import { currentLanguage, useTranslation } from "../i18n";
import { charCount, instructionsTooLong, kLimits } from "./limits";
import type { FormKind } from "./SettingsForm";
import { kHelp } from "./styles";

export interface InstructionsEditorProps {
  kind: FormKind;
  value: string;
  saved: string;
  onChange: (value: string) => void;
  canEdit: boolean;
  onSave: () => void;
}

// Plain Markdown, without the GitHub extensions; links open in the browser, never in the page.
const kPreview = { gfm: false, skipHtml: false, hooks: { a: agentLink } };

export function InstructionsEditor({ kind, value, saved, onChange, canEdit, onSave }: InstructionsEditorProps) {
  const { t } = useTranslation();
  const [preview, setPreview] = useState(false);
  const texts = kind === "task" ? "agents.plan" : "agents.instructions";
  const tooLong = instructionsTooLong(value);
  // The count picks the plural form; the text shows it in the page language's number format.
  const count = charCount(value);
  const format = (n: number) => new Intl.NumberFormat(currentLanguage()).format(n);
  const mode = (on: boolean) =>
    `rounded-md px-3 py-1 text-sm font-medium ${on ? "bg-stone-200 dark:bg-stone-700" : "text-ink-muted hover:bg-stone-100 dark:hover:bg-stone-800"}`;

  const onKey = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
      e.preventDefault();
      if (value !== saved && !tooLong) onSave();
    } else if (e.key === "Escape" && value !== saved) {
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      onChange(saved);
    }
  };

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-start gap-3">
        <div className="flex-1">
          <h3 className="font-semibold">{t(`${texts}.heading`)}</h3>
          <p className={kHelp}>{t(`${texts}.help`)}</p>
        </div>
        <div className="flex gap-1" role="group" aria-label={t(`${texts}.heading`)}>
          <button
            type="button"
            aria-pressed={!preview}
            data-track-label="Instructions Write"
            onClick={() => setPreview(false)}
            className={mode(!preview)}
          >
            {t("agents.instructions.write")}
          </button>
          <button
            type="button"
            aria-pressed={preview}
            data-track-label="Instructions Preview"
            onClick={() => setPreview(true)}
            className={mode(preview)}
          >
            {t("agents.instructions.preview")}
          </button>
        </div>
      </div>
      {preview ? (
        <div
          className={`min-h-[20rem] rounded-md border border-stone-200 p-3 dark:border-stone-700 ${kMarkdownType}`}
          data-track-private=""
        >
          {value.trim() ? markdownElements(value, kPreview) : <p className="text-ink-muted">{t(`${texts}.empty`)}</p>}
        </div>
      ) : (
        <textarea
          value={value}
          spellCheck
          disabled={!canEdit}
          aria-label={t(`${texts}.heading`)}
          placeholder={t(`${texts}.placeholder`)}
          data-track-private=""
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={onKey}
          className="min-h-[20rem] w-full resize-y rounded-md border border-stone-300 bg-white p-3 font-mono text-sm focus:border-primary-500 focus:outline-none disabled:opacity-60 dark:border-stone-600 dark:bg-stone-800"
        />
      )}
      {tooLong ? (
        <p className="text-xs text-red-700 dark:text-red-400">{t("agents.instructions.tooLong", { max: format(kLimits.instructions) })}</p>
      ) : (
        <p className={kHelp}>{t("agents.instructions.count", { count, replace: { count: format(count) } })}</p>
      )}
    </div>
  );
}
