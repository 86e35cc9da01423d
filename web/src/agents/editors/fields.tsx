// Styles the tool editors share, and the chooser of a page without a desktop shell.

export const kField =
  "w-full rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm focus:border-primary-500 focus:outline-none dark:border-stone-600 dark:bg-stone-800";
export const kSmallButton =
  "rounded-md border border-stone-300 px-2.5 py-1 text-sm hover:bg-stone-100 disabled:opacity-50 dark:border-stone-600 dark:hover:bg-stone-800";
export const kHint = "text-xs font-normal text-ink-muted";
export const kAmber = "text-sm text-amber-700 dark:text-amber-400";
export const kRed = "text-sm text-red-700 dark:text-red-400";

// A chooser that cannot open (no desktop shell) chooses nothing.
export const ignore = () => undefined;
