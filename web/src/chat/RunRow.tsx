import { createContext, useContext, useRef, type RefObject } from "react";
import { AvatarWithPresence, PersonAvatar, type Presence } from "../avatars/Avatar";
import { AgentText } from "./AgentText";
import { ReactionPicker } from "./ReactionPicker";
import { timeOfDay } from "../i18n/dates";
import type { AuthorRun } from "./runs";
import { SetupButtons } from "./SetupButtons";
import { chipsOf } from "./threads";
import { ToolGroup } from "./ToolGroup";
import { cutItems } from "./toolSteps";
import type { Images, PageMessage } from "./transcript";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

// Whether a turn runs, which takes the reaction buttons away: read only by those buttons, so that a turn's
// start and end draw them again rather than every run.
export const TurnRunning = createContext(false);

export interface RunAgent {
  label: string;
  avatar: string;
  presence?: Presence;
}

export interface RunRowProps {
  run: AuthorRun;
  agent?: RunAgent; // for agent runs
  person: { name: string; avatar?: string };
  images: Images;
  language: string;
  target: PageMessage; // where the run's reactions go
  agentLabel: (name: string) => string;
  pickerOpen: boolean;
  onPicker: (open: boolean) => void;
  onReact: (emoji: string) => void;
  onOpenAgent: (tab?: "property") => void;
  // Only runs of the main transcript have a thread.
  thread?: { replies: number; open: () => void };
}

function Chips({ target, agentLabel, onReact }: Pick<RunRowProps, "target" | "agentLabel" | "onReact">) {
  const { t } = useTranslation();
  const running = useContext(TurnRunning);
  const chips = chipsOf(target.reactions);
  if (chips.length === 0) return null;
  return (
    <div data-track-private className="mt-1 flex flex-wrap gap-1">
      {chips.map((chip) => (
        <Tooltip
          key={chip.emoji}
          text={chip.agents.length > 0 ? t("chat.reactions.agents", { name: chip.agents.map(agentLabel).join(", ") }) : ""}
        >
          <button
            type="button"
            aria-label={t("chat.reactions.chip", { emoji: chip.emoji, count: chip.count })}
            aria-pressed={chip.mine}
            data-track-label="Reaction chip"
            disabled={running}
            onClick={() => onReact(chip.emoji)}
            className={`flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs ${
              chip.mine
                ? "border-primary-400 bg-primary-50 text-primary-800 dark:bg-primary-950 dark:text-primary-200"
                : "border-stone-200 bg-stone-50 dark:border-stone-700 dark:bg-stone-800"
            }`}
          >
            <span>{chip.emoji}</span>
            <span>{chip.count}</span>
          </button>
        </Tooltip>
      ))}
    </div>
  );
}

function Body({ run, images, onOpenAgent }: Pick<RunRowProps, "run" | "images" | "onOpenAgent">) {
  return (
    <div className="flex flex-col gap-1">
      {cutItems(run.messages, images).map((item) => {
        if (item.kind === "tools") return <ToolGroup key={item.key} steps={item.steps} />;
        const m = item.message;
        const key = m.id ?? `${m.role}-${m.ts}-${m.content.slice(0, 20)}`;
        if (m.role === "user") {
          return (
            <div key={key} className="whitespace-pre-wrap break-words">
              {m.content}
            </div>
          );
        }
        if (m.needs_setup) {
          return (
            <div key={key}>
              <div className="whitespace-pre-wrap break-words">{m.content}</div>
              <SetupButtons code={m.needs_setup} onOpenAgent={() => onOpenAgent("property")} />
            </div>
          );
        }
        return <AgentText key={key} text={m.content} />;
      })}
    </div>
  );
}

// The button that opens the reaction picker, there only while no turn runs.
function AddReaction({ open, onToggle, ref }: { open: boolean; onToggle: () => void; ref: RefObject<HTMLButtonElement | null> }) {
  const { t } = useTranslation();
  const running = useContext(TurnRunning);
  if (running) return null;
  return (
    <Tooltip text={t("chat.reactions.add")}>
      <button
        ref={ref}
        type="button"
        aria-label={t("chat.reactions.add")}
        aria-expanded={open}
        data-reaction-toggle
        data-track-label="Add reaction"
        className="rounded p-1 hover:bg-stone-100 dark:hover:bg-stone-700"
        onClick={onToggle}
      >
        <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
          <circle cx="12" cy="12" r="9" />
          <path d="M8.5 14.5a4 4 0 0 0 7 0M9 9.5h.01M15 9.5h.01" />
        </svg>
      </button>
    </Tooltip>
  );
}

// One author run: picture, name and time, the body, reactions and the thread's reply count.
export function RunRow(props: RunRowProps) {
  const { t } = useTranslation();
  const { run, agent, person } = props;
  const time = run.ts ? new Date(run.ts) : undefined;
  const valid = time && !Number.isNaN(time.getTime());
  const name = run.author === "you" ? person.name || t("chat.you") : (agent?.label ?? "");
  const reactionToggle = useRef<HTMLButtonElement>(null);
  return (
    <div
      data-testid="chat-run"
      className="group relative flex gap-3 rounded-md px-2 py-1.5 hover:bg-stone-100/70 dark:hover:bg-stone-800/60"
    >
      <div className="shrink-0 pt-0.5">
        {run.author === "you" ? (
          <PersonAvatar avatar={person.avatar} name={person.name} size={36} />
        ) : (
          <button
            type="button"
            aria-label={t("chat.openSettings", { name })}
            data-track-label="Chat agent picture"
            onClick={() => props.onOpenAgent()}
          >
            <AvatarWithPresence value={agent?.avatar} label={name} size={36} presence={agent?.presence} />
          </button>
        )}
      </div>
      <div className="min-w-0 flex-1">
        <div className="flex items-baseline gap-2">
          {run.author === "you" ? (
            <span className="font-bold">{name}</span>
          ) : (
            <button
              type="button"
              className="font-bold hover:underline"
              data-track-label="Chat agent name"
              onClick={() => props.onOpenAgent()}
            >
              {name}
            </button>
          )}
          {valid && (
            <time dateTime={run.ts} className="text-xs text-ink-muted">
              {timeOfDay(time, props.language)}
            </time>
          )}
        </div>
        <Body run={run} images={props.images} onOpenAgent={props.onOpenAgent} />
        <Chips target={props.target} agentLabel={props.agentLabel} onReact={props.onReact} />
        {props.thread && props.thread.replies > 0 && (
          <button
            type="button"
            data-track-label="Open thread"
            onClick={props.thread.open}
            className="mt-1 flex items-center gap-1 text-sm font-medium text-primary-600 hover:underline dark:text-primary-300"
          >
            <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
              <path d="M9 14 4 9l5-5M4 9h10a6 6 0 0 1 6 6v4" />
            </svg>
            {t("chat.thread.replies", { count: props.thread.replies })}
          </button>
        )}
      </div>
      {/* Hidden by transparency rather than by removal, so that Tab still reaches the actions. */}
      <div
        className={`absolute top-1 right-2 flex items-center gap-1 rounded-md border border-stone-200 bg-white px-1 shadow-sm dark:border-stone-700 dark:bg-stone-800 ${
          props.pickerOpen ? "opacity-100" : "opacity-0 group-hover:opacity-100 focus-within:opacity-100"
        }`}
      >
        <AddReaction ref={reactionToggle} open={props.pickerOpen} onToggle={() => props.onPicker(!props.pickerOpen)} />
        {props.thread && (
          <Tooltip text={t("chat.thread.replyInThread")}>
            <button
              type="button"
              aria-label={t("chat.thread.replyInThread")}
              data-track-label="Reply in thread"
              className="rounded p-1 hover:bg-stone-100 dark:hover:bg-stone-700"
              onClick={props.thread.open}
            >
              <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
                <path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12z" />
              </svg>
            </button>
          </Tooltip>
        )}
        {props.pickerOpen && (
          <ReactionPicker
            toggle={reactionToggle}
            onPick={(emoji) => {
              props.onReact(emoji);
              props.onPicker(false);
            }}
            onClose={() => props.onPicker(false)}
          />
        )}
      </div>
    </div>
  );
}
