// The page-wide theme: "dark" or "light", kept in local storage and in the backend's appearance setting.
import { getAppearance, putAppearance } from "../api/routes";
import { kStorageKeys, readStored, writeStored } from "./storage";

export type Theme = "dark" | "light";

let current: Theme = "dark";
// Raised by each choice of the person, so that a load answered after a choice does not undo it.
let choices = 0;
const subscribers = new Set<() => void>();

export function currentTheme(): Theme {
  return current;
}

export function subscribeTheme(handler: () => void): () => void {
  subscribers.add(handler);
  return () => subscribers.delete(handler);
}

export function applyTheme(value: unknown): void {
  current = value === "light" ? "light" : "dark";
  writeStored(kStorageKeys.theme, current);
  const root = document.documentElement;
  root.classList.toggle("dark", current === "dark");
  root.style.colorScheme = current;
  for (const handler of subscribers) handler();
}

export function startTheme(): void {
  applyTheme(readStored(kStorageKeys.theme, "dark"));
}

export async function loadTheme(): Promise<void> {
  const before = choices;
  try {
    const answer = await getAppearance();
    if (choices === before) applyTheme(answer.theme);
  } catch {
    // the stored theme stays
  }
}

// Applies at once; a failed save reaches the caller, and the look stays changed.
export async function chooseTheme(theme: Theme): Promise<void> {
  choices += 1;
  applyTheme(theme);
  await putAppearance(theme);
}
