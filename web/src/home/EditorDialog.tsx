import { useEffect, useRef, type ReactNode } from "react";
import { ErrorBox } from "../frame/ErrorBox";
import { useFocusTrap } from "../frame/focusTrap";
import { useTranslation } from "../i18n";

export interface EditorDialogProps {
  title: string;
  intro: string;
  problem?: string;
  saveLabel: string;
  saveTrackLabel: string;
  onSave: () => void;
  onClose: () => void;
  children: ReactNode;
}

// The modal frame that editor dialogs share: title, intro, fields, the problem, then Cancel and Save.
export function EditorDialog(props: EditorDialogProps) {
  const { t } = useTranslation();
  const { onClose } = props;
  const form = useRef<HTMLFormElement>(null);
  useFocusTrap(form);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/40"
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <form
        ref={form}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        className="flex max-h-[90vh] w-[32rem] max-w-[calc(100vw-2rem)] flex-col rounded-xl bg-white shadow-xl dark:bg-stone-900"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSave();
        }}
      >
        {/* The fields scroll; the buttons under them stay in view. */}
        <div className="flex min-h-0 flex-col gap-3 overflow-y-auto p-5 pb-2">
          <h2 className="text-lg font-semibold">{props.title}</h2>
          <p className="text-sm text-stone-500">{props.intro}</p>
          {props.children}
          {props.problem && <ErrorBox text={props.problem} />}
        </div>
        <div className="flex shrink-0 justify-end gap-2 px-5 pt-2 pb-5">
          <button
            type="button"
            onClick={onClose}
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
        </div>
      </form>
    </div>
  );
}
