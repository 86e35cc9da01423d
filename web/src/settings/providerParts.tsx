// Pieces the provider cards share: the card's frame and header pill, the grey note under the form, the test
// answer's line, and the class names of the form's controls.
import { useState, type ReactNode } from "react";
import { errorText } from "../api/client";
import type { ProviderRow, ProviderTest } from "../api/providers";
import { currentLanguage, useTranslation } from "../i18n";
import { storedMomentText } from "../i18n/dates";
import { modelList } from "./providers";

const kControl =
  "rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm focus:border-primary-500 focus:outline-none disabled:opacity-60 aria-[invalid=true]:border-red-500 dark:border-stone-600 dark:bg-stone-800";
// Keys and addresses are typed in a fixed-width face; the placeholders are sentences, drawn as the page's text.
export const kInput = "w-full font-mono placeholder:font-sans " + kControl;
export const kSelect = "shrink-0 " + kControl;
export const kPrimary =
  "rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:opacity-50 disabled:hover:bg-primary-600";
export const kSecondary =
  "rounded-md border border-stone-300 px-3 py-1.5 text-sm font-medium hover:bg-stone-100 disabled:opacity-50 dark:border-stone-600 dark:hover:bg-stone-800";
export const kSmallSecondary =
  "rounded-md border border-stone-300 px-2 py-0.5 text-xs font-medium hover:bg-stone-100 disabled:opacity-50 dark:border-stone-600 dark:hover:bg-stone-800";
export const kNote = "text-xs text-ink-muted";

export function CardFrame({ title, on, onText, children }: { title: string; on: boolean; onText: string; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <section
      aria-label={title}
      className="flex flex-col gap-3 rounded-xl border border-stone-200 bg-white p-4 dark:border-stone-700 dark:bg-stone-900"
    >
      <header className="flex items-center justify-between gap-2">
        <h2 className="font-semibold">{title}</h2>
        <span
          className={`whitespace-nowrap rounded-full px-2 py-0.5 text-xs font-medium ${
            on
              ? "bg-green-100 text-green-800 dark:bg-green-950 dark:text-green-300"
              : "bg-stone-100 text-stone-600 dark:bg-stone-800 dark:text-stone-300"
          }`}
        >
          {on ? onText : t("settings.aiProviders.notSet")}
        </span>
      </header>
      {children}
    </section>
  );
}

// The line under a card's form: the note of a save just made, else when the row last changed, else `none`.
export function ChangeNote({ row, saved, savedText, noneText }: { row: ProviderRow; saved: boolean; savedText: string; noneText: string }) {
  const { t } = useTranslation();
  const when = row.configured && row.updated_at ? storedMomentText(row.updated_at, currentLanguage()) : undefined;
  return <p className={kNote}>{saved ? savedText : when ? t("settings.aiProviders.lastChanged", { when }) : noneText}</p>;
}

// A test's answer: its error in red, or what the server lists in green.
export function TestLine({ answer, noModels }: { answer: ProviderTest; noModels: string }) {
  const { t } = useTranslation();
  const text = !answer.ok
    ? (answer.error ?? "")
    : answer.models.length === 0
      ? noModels
      : t("settings.aiProviders.local.foundModels", { count: answer.models.length, models: modelList(answer.models) });
  return (
    <p role="status" className={`text-sm ${answer.ok ? "text-green-700 dark:text-green-400" : "text-red-700 dark:text-red-400"}`}>
      {text}
    </p>
  );
}

// A card's busy flag, its problem and its "saved" note. `act` runs one action with the card busy; a failure
// becomes the problem, and `failed` runs after it.
export function useCardAction() {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string>();
  const [saved, setSaved] = useState(false);
  const act = async (work: () => Promise<void>, failed?: () => void) => {
    setBusy(true);
    setProblem(undefined);
    setSaved(false);
    try {
      await work();
    } catch (error) {
      setProblem(errorText(error));
      failed?.();
    } finally {
      setBusy(false);
    }
  };
  return { busy, problem, saved, setSaved, act };
}
