// The browser set-up as a modal over the page. It closes only through Cancel or once the extension connected
// (the opener closes it from `onDone`): a stray click or key must not drop a set-up half done.
import { useEffect, useRef } from "react";
import type { ProbeStatus } from "../api/probe";
import { useFocusTrap } from "../frame/focusTrap";
import { kBrowsers } from "../platform/constants";
import { SetupSteps } from "./SetupSteps";
import { useTranslation } from "../i18n";

const kSecondary =
  "rounded-lg border border-stone-300 px-3 py-1.5 text-sm font-medium text-stone-700 hover:bg-stone-100 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800";

export interface BrowserSetupDialogProps {
  status: ProbeStatus;
  onDone: (machine: string) => void;
  onCancel: () => void;
}

export function BrowserSetupDialog({ status, onDone, onCancel }: BrowserSetupDialogProps) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  const name = (kBrowsers.find((b) => b.id === status.browser) ?? kBrowsers[0]).short;
  useEffect(() => {
    box.current?.focus();
    // The dialog has no Escape, and the dialogs beneath (the opener's) must not hear it either: closing
    // them would take this one with them.
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && e.stopPropagation();
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4">
      <div
        ref={box}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label={t("agents.browserSetup.dialog")}
        className="flex max-h-[90vh] w-full max-w-[32rem] flex-col gap-4 overflow-y-auto rounded-xl border border-stone-200 bg-white p-5 shadow-xl outline-none dark:border-stone-700 dark:bg-stone-900"
      >
        <div className="flex flex-col gap-1">
          <h2 className="text-lg font-semibold">{t("agents.browserSetup.title", { name })}</h2>
          <p className="text-sm text-stone-600 dark:text-stone-300">{t("agents.browserSetup.intro", { name })}</p>
        </div>
        <SetupSteps status={status} onDone={onDone} />
        <div className="flex justify-end">
          <button type="button" className={kSecondary} onClick={onCancel} data-track-label="Browser setup cancel">
            {t("agents.common.cancel")}
          </button>
        </div>
      </div>
    </div>
  );
}
