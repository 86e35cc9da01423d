import { useCountUnsaved } from "./unsaved";
import { useTranslation } from "../i18n";

export interface SaveBarProps {
  dirty: boolean;
  saving: boolean;
  onSave: () => void;
  onDiscard: () => void;
  note?: string;
}

// Shown at the top centre while a form has unsaved edits; counts itself while it shows.
export function SaveBar({ dirty, saving, onSave, onDiscard, note }: SaveBarProps) {
  const { t } = useTranslation();
  useCountUnsaved(dirty);
  if (!dirty) return null;
  return (
    <div className="fixed top-4 left-1/2 z-40 flex w-[min(36rem,calc(100vw-2rem))] -translate-x-1/2 items-center gap-3 rounded-xl border border-amber-300 bg-amber-50 px-4 py-2 text-amber-900 shadow-lg">
      <div className="flex-1">
        <div className="text-sm font-medium">{t("common.saveBar.unsaved")}</div>
        {note && <div className="text-xs">{note}</div>}
      </div>
      <button className="rounded-md px-3 py-1 text-sm hover:bg-amber-100 disabled:opacity-50" disabled={saving} onClick={onDiscard}>
        {t("common.saveBar.discard")}
      </button>
      <button className="rounded-md bg-primary-600 px-3 py-1 text-sm text-white disabled:opacity-50" disabled={saving} onClick={onSave}>
        {saving ? t("common.saveBar.saving") : t("common.saveBar.save")}
      </button>
    </div>
  );
}
