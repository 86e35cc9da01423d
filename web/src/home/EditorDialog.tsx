import type { ReactNode } from "react";
import { ErrorBox } from "../ui/ErrorBox";
import { Dialog } from "../ui/Dialog";
import { useTranslation } from "../i18n";

export interface EditorDialogProps {
  title: string;
  intro: string;
  problem?: string;
  saveLabel: string;
  saveTrackLabel: string;
  onSave: () => void;
  onClose: () => void;
  // Where focus goes on close when the control that opened the editor has gone.
  fallbackFocus?: () => HTMLElement | null | undefined;
  children: ReactNode;
}

// The form that editor dialogs share: title, intro, fields, the problem, then Cancel and Save.
export function EditorDialog(props: EditorDialogProps) {
  const { t } = useTranslation();
  return (
    <Dialog
      title={props.title}
      description={props.intro}
      onClose={props.onClose}
      fallbackFocus={props.fallbackFocus}
      closeOnBackdrop
      onSubmit={props.onSave}
      footer={
        <>
          <button
            type="button"
            onClick={props.onClose}
            className="rounded-md border border-stone-300 px-3 py-1.5 text-sm hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-800"
          >
            {t("common.cancel")}
          </button>
          <button
            type="submit"
            data-track-label={props.saveTrackLabel}
            className="rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700"
          >
            {props.saveLabel}
          </button>
        </>
      }
    >
      {props.children}
      {props.problem && <ErrorBox text={props.problem} />}
    </Dialog>
  );
}
