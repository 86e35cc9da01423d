// Local storage that never throws: a failed read answers the default, a failed write is ignored.
export const kStorageKeys = {
  theme: "quorvia.theme",
  language: "quorvia.language",
  updateDismissed: "quorvia.update.dismissed",
  homeTopicsOpen: "homeTopicsOpen",
  homeDmsOpen: "homeDmsOpen",
} as const;

export function readStored(key: string, fallback = ""): string {
  try {
    return window.localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // private mode or a full quota: the value lives only for this page
  }
}
