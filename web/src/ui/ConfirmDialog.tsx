// A question that needs a yes before something is done (deleted, removed, closed unsaved): the page's own
// alert dialog, in the page's theme and language. The focus starts on the safe answer, Escape answers no,
// and the focus goes back to the control that asked.
import { useRef } from "react";
import { useTranslation } from "../i18n";
import { Dialog } from "./Dialog";
import { Icon } from "./icons";

export interface ConfirmQuestion {
  title: string;
  text: string; // what saying yes does
  confirm: string; // the yes button's words: the action ("Delete", "Disconnect")
  // The no button's words; Cancel when absent.
  cancel?: string;
}

const kButton = "rounded-md px-3 py-1.5 text-sm font-medium";
const kNo = `${kButton} border border-stone-300 hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-800`;
const kYes = `${kButton} bg-red-600 text-white hover:bg-red-700`;

export function ConfirmDialog({ question, answer }: { question: ConfirmQuestion; answer: (yes: boolean) => void }) {
  const { t } = useTranslation();
  const no = useRef<HTMLButtonElement>(null);
  return (
    <Dialog
      role="alertdialog"
      title={question.title}
      description={<p className="text-stone-800 dark:text-stone-100">{question.text}</p>}
      icon={<Icon name="alert" size={22} className="mt-0.5 shrink-0 text-red-600" />}
      onClose={() => answer(false)}
      initialFocus={no}
      footer={
        <>
          <button ref={no} type="button" className={kNo} data-track-label="Confirm no" onClick={() => answer(false)}>
            {question.cancel ?? t("common.cancel")}
          </button>
          <button type="button" className={kYes} data-track-label="Confirm yes" onClick={() => answer(true)}>
            {question.confirm}
          </button>
        </>
      }
    />
  );
}
