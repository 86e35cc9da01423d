import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

export interface ThreadPanelProps {
  children: ReactNode; // the root's and replies' runs, and the thinking indicator
  running: boolean;
  text: string;
  onText: (text: string) => void;
  onSend: () => void;
  onClose: () => void;
}

// The open thread beside the transcript, with its reply form.
export function ThreadPanel(props: ThreadPanelProps) {
  const { t } = useTranslation();
  return (
    <aside aria-label={t("chat.thread.title")} className="flex w-80 shrink-0 flex-col border-l border-stone-200 pl-3 dark:border-stone-700">
      <div className="flex items-center justify-between py-2">
        <h2 className="font-semibold">{t("chat.thread.title")}</h2>
        <button
          type="button"
          title={t("chat.thread.close")}
          aria-label={t("chat.thread.close")}
          data-track-label="Close thread"
          onClick={props.onClose}
          className="rounded p-1 text-stone-500 hover:bg-stone-100 dark:hover:bg-stone-800"
        >
          ×
        </button>
      </div>
      <div data-track-private className="min-h-0 flex-1 overflow-y-auto">
        {props.children}
      </div>
      <form
        className="flex items-end gap-2 pt-2"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSend();
        }}
      >
        <textarea
          aria-label={t("chat.thread.reply")}
          placeholder={t("chat.thread.placeholder")}
          rows={2}
          value={props.text}
          disabled={props.running}
          onChange={(e) => props.onText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              props.onSend();
            }
          }}
          className="min-h-[3.5rem] flex-1 resize-y rounded-lg border border-stone-300 bg-white px-3 py-2 text-sm focus:border-primary-500 focus:outline-none disabled:opacity-60 dark:border-stone-600 dark:bg-stone-800"
        />
        <button
          type="submit"
          title={t("chat.thread.send")}
          aria-label={t("chat.thread.send")}
          data-track-label="Send thread reply"
          disabled={props.running || props.text.trim() === ""}
          className="flex h-9 w-9 items-center justify-center rounded-full bg-primary-600 text-white hover:bg-primary-700 disabled:opacity-40"
        >
          <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
            <path d="M5 12h14M13 6l6 6-6 6" />
          </svg>
        </button>
      </form>
    </aside>
  );
}
