// The browser set-up as a modal over the page. It closes only through Cancel or once the extension connected
// (the opener closes it from `onDone`): a stray click or key must not drop a set-up half done.
import type { ProbeStatus } from "../api/probe";
import { kBrowsers } from "../platform/constants";
import { Dialog } from "../ui/Dialog";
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
  const name = (kBrowsers.find((b) => b.id === status.browser) ?? kBrowsers[0]).short;
  // No Escape: the dialogs beneath (the opener's) must not hear it either, since closing them would take
  // this one with them; only the dialog on top answers the keyboard.
  return (
    <Dialog
      label={t("agents.browserSetup.dialog")}
      title={t("agents.browserSetup.title", { name })}
      description={t("agents.browserSetup.intro", { name })}
      onClose={onCancel}
      closeOnEscape={false}
      footer={
        <button type="button" className={kSecondary} onClick={onCancel}>
          {t("agents.common.cancel")}
        </button>
      }
    >
      <SetupSteps status={status} onDone={onDone} />
    </Dialog>
  );
}
