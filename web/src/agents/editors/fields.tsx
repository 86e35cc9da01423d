// Pieces the tool editors share: field styles, a labelled field, and the file browser's icons.
import type { ReactNode } from "react";

export const kField =
  "w-full rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm focus:border-primary-500 focus:outline-none dark:border-stone-600 dark:bg-stone-800";
export const kSmallButton =
  "rounded-md border border-stone-300 px-2.5 py-1 text-sm hover:bg-stone-100 disabled:opacity-50 dark:border-stone-600 dark:hover:bg-stone-800";
export const kHint = "text-xs font-normal text-ink-muted";
export const kAmber = "text-sm text-amber-700 dark:text-amber-400";
export const kRed = "text-sm text-red-700 dark:text-red-400";

// A chooser that cannot open (no desktop shell) chooses nothing.
export const ignore = () => undefined;

// A label above its control, and an optional hint under it.
export function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-sm font-medium">
      {label}
      {children}
      {hint && <span className={kHint}>{hint}</span>}
    </label>
  );
}
