// Class names the settings form's blocks share.
export const kField =
  "w-full rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm focus:border-primary-500 focus:outline-none disabled:opacity-60 dark:border-stone-600 dark:bg-stone-800";
export const kLabel = "text-sm font-semibold";
export const kHelp = "text-xs text-ink-muted";
export const kSecondary =
  "rounded-md border border-stone-300 px-3 py-1.5 text-sm font-medium hover:bg-stone-100 disabled:opacity-50 dark:border-stone-600 dark:hover:bg-stone-800";
