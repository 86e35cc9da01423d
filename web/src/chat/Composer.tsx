import { useState, type KeyboardEvent } from "react";
import { mentionCandidates, partialMention, pickMention } from "./mentions";
import { kChatBox, SendButton } from "./SendButton";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

export interface MentionAgent {
  name: string;
  label: string;
}

export interface ComposerProps {
  text: string;
  onText: (text: string) => void;
  onSend: () => void;
  onStop: () => void;
  running: boolean;
  placeholder: string;
  agents: MentionAgent[];
}

// The main composer: a text box with @mention completion, and the send button that is the stop button
// while a turn runs.
export function Composer(props: ComposerProps) {
  const { t } = useTranslation();
  const [active, setActive] = useState(0);
  const [hidden, setHidden] = useState(false);
  const partial = partialMention(props.text);
  const candidates = partial === undefined || hidden ? [] : mentionCandidates(partial, props.agents);
  const shown = candidates.length > 0;

  const change = (text: string) => {
    props.onText(text);
    setActive(0);
    setHidden(false);
  };
  const pick = (name: string) => change(pickMention(props.text, name));

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const composing = e.nativeEvent.isComposing;
    if (shown) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const step = e.key === "ArrowDown" ? 1 : -1;
        setActive((a) => (a + step + candidates.length) % candidates.length);
        return;
      }
      if (e.key === "Tab" || (e.key === "Enter" && !e.shiftKey && !composing)) {
        e.preventDefault();
        pick(candidates[Math.min(active, candidates.length - 1)].name);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setHidden(true);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !composing) {
      e.preventDefault();
      props.onSend();
    }
  };

  return (
    <form
      className="relative flex items-end gap-2"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSend();
      }}
    >
      {shown && (
        <ul
          role="listbox"
          aria-label={t("chat.mentions.label")}
          className="absolute bottom-full left-0 z-10 mb-1 max-h-60 w-80 overflow-auto rounded-lg border border-stone-200 bg-white py-1 shadow-lg dark:border-stone-700 dark:bg-stone-800"
        >
          {candidates.map((agent, i) => (
            <li
              key={agent.name}
              role="option"
              aria-selected={i === active}
              data-track-label="Pick chat mention"
              onMouseEnter={() => setActive(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pick(agent.name)}
              className={`flex cursor-pointer items-baseline gap-2 px-3 py-1.5 text-sm ${
                i === active ? "bg-primary-50 dark:bg-primary-950" : ""
              }`}
            >
              <span className="font-mono">@{agent.name}</span>
              <span className="min-w-0 text-xs text-ink-muted">{t("chat.mentions.detail", { name: agent.label })}</span>
            </li>
          ))}
        </ul>
      )}
      {/* The placeholder, drawn unseen in the box's cell, makes the box as tall as the placeholder needs. */}
      <div className="grid min-w-0 flex-1">
        <textarea
          aria-label={t("chat.composer.label")}
          placeholder={props.placeholder}
          rows={2}
          value={props.text}
          disabled={props.running}
          onChange={(e) => change(e.target.value)}
          onKeyDown={onKey}
          className={`${kChatBox} [grid-area:1/1]`}
        />
        <div aria-hidden="true" className={`${kChatBox} invisible whitespace-pre-wrap [grid-area:1/1] wrap-break-word`}>
          {props.placeholder}
        </div>
      </div>
      {props.running ? (
        <Tooltip text={t("chat.composer.stop")}>
          <button
            type="button"
            aria-label={t("chat.composer.stop")}
            data-track-label="Stop chat turn"
            onClick={props.onStop}
            className="flex h-10 w-10 items-center justify-center rounded-full bg-stone-700 text-white hover:bg-stone-800"
          >
            <span className="h-3 w-3 rounded-sm bg-white" />
          </button>
        </Tooltip>
      ) : (
        <SendButton label={t("chat.composer.send")} trackLabel="Send chat message" disabled={props.text.trim() === ""} />
      )}
    </form>
  );
}
