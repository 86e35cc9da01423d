import type { TFunction } from "i18next";
import { statusChip, type ChipColour } from "./taskList";
import { useTranslation } from "../i18n";

const kChipColours: Record<ChipColour, string> = {
  amber: "bg-amber-100 text-amber-800 dark:bg-amber-900/60 dark:text-amber-200",
  green: "bg-green-100 text-green-800 dark:bg-green-900/60 dark:text-green-200",
  red: "bg-red-100 text-red-800 dark:bg-red-900/60 dark:text-red-200",
  grey: "bg-stone-100 text-stone-600 dark:bg-stone-800 dark:text-stone-300",
};

// The chip drawn with the caller's translation function. A long list uses this from a parent that already
// follows the language, since a language subscription per line costs more than the rest of the line.
export function statusChipOf(t: TFunction, status: string | null | undefined) {
  const chip = statusChip(status);
  if (!chip) {
    return <span className="shrink-0 whitespace-nowrap text-xs text-ink-muted">{t("tasks.status.never")}</span>;
  }
  return (
    <span
      data-status={status}
      className={`shrink-0 whitespace-nowrap rounded-full px-2 py-0.5 text-xs font-medium ${kChipColours[chip.colour]}`}
    >
      {chip.key ? t(chip.key) : chip.text}
    </span>
  );
}

// A run's status as a small coloured chip; a task that never ran reads "Not run yet" in plain grey.
export function StatusChip({ status }: { status?: string | null }) {
  const { t } = useTranslation();
  return statusChipOf(t, status);
}
