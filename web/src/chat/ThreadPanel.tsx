import type { ReactNode } from "react";
import { kChatBox, SendButton } from "./SendButton";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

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
        <Tooltip text={t("chat.thread.close")}>
          <button
            type="button"
            aria-label={t("chat.thread.close")}
            data-track-label="Close thread"
            onClick={props.onClose}
            className="rounded p-1 text-ink-muted hover:bg-stone-100 dark:hover:bg-stone-800"
          >
            ×
          </button>
        </Tooltip>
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
          className={kChatBox}
        />
        <SendButton label={t("chat.thread.send")} trackLabel="Send thread reply" disabled={props.running || props.text.trim() === ""} />
      </form>
    </aside>
  );
}
