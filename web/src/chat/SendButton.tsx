// The round send button of a chat form, and the text box class the chat forms share.
import { Tooltip } from "../ui/Tooltip";
export const kChatBox =
  "min-h-[3.5rem] flex-1 resize-y rounded-lg border border-stone-300 bg-white px-3 py-2 text-sm focus:border-primary-500 focus:outline-none disabled:opacity-60 dark:border-stone-600 dark:bg-stone-800";

export function SendButton(props: { label: string; trackLabel: string; disabled: boolean }) {
  return (
    <Tooltip text={props.label}>
      <button
        type="submit"
        aria-label={props.label}
        data-track-label={props.trackLabel}
        disabled={props.disabled}
        className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-primary-600 text-white hover:bg-primary-700 disabled:opacity-40"
      >
        <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
          <path d="M5 12h14M13 6l6 6-6 6" />
        </svg>
      </button>
    </Tooltip>
  );
}
