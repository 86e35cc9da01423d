import { useTranslation } from "react-i18next";
import { authorRuns, daySeparators } from "./runs";
import { RunRow, type RunAgent } from "./RunRow";
import { anchorOf, replyCount } from "./threads";
import type { Images, PageMessage } from "./transcript";

export interface RunListProps {
  messages: PageMessage[]; // the displayed messages
  all: PageMessage[]; // the whole transcript, for reply counts
  own: string;
  agentOf: (name: string) => RunAgent;
  person: { name: string; avatar?: string };
  images: Images;
  running: boolean;
  picker?: string; // the run whose reaction picker is open
  onPicker: (run: string | undefined) => void;
  onReact: (target: PageMessage, emoji: string) => void;
  onOpenAgent: (agent: string, tab?: "property") => void;
  onOpenThread?: (anchor: PageMessage) => void; // main transcript only
  scope?: string; // tells the thread panel's runs from the main transcript's
}

function Separator({ label }: { label: string }) {
  return (
    <div role="separator" aria-label={label} className="my-3 flex items-center gap-3 text-xs text-stone-500">
      <span className="h-px flex-1 bg-stone-200 dark:bg-stone-700" />
      <span className="rounded-full border border-stone-200 px-3 py-0.5 dark:border-stone-700">{label}</span>
      <span className="h-px flex-1 bg-stone-200 dark:bg-stone-700" />
    </div>
  );
}

// Messages drawn as author runs with day separators.
export function RunList(props: RunListProps) {
  const { t, i18n } = useTranslation();
  const runs = authorRuns(props.messages, props.own);
  const separators = daySeparators(runs, new Date(), i18n.language);
  return (
    <>
      {runs.map((run, i) => {
        const first = run.messages[0];
        const key = (props.scope ?? "") + (first.id ?? `run-${i}-${first.ts ?? ""}`);
        const target = anchorOf(run.messages);
        const separator = separators[i];
        const agent = run.agent ?? props.own;
        const thread =
          props.onOpenThread && {
            replies: target.id ? replyCount(target.id, props.all) : 0,
            open: () => props.onOpenThread?.(target),
          };
        return (
          <div key={key}>
            {separator && (
              <Separator label={separator === "today" ? t("chat.today") : separator === "yesterday" ? t("chat.yesterday") : separator} />
            )}
            <RunRow
              run={run}
              agent={run.author === "agent" ? props.agentOf(agent) : undefined}
              person={props.person}
              images={props.images}
              language={i18n.language}
              target={target}
              agentLabel={(name) => props.agentOf(name).label}
              running={props.running}
              pickerOpen={props.picker === key}
              onPicker={(open) => props.onPicker(open ? key : undefined)}
              onReact={(emoji) => props.onReact(target, emoji)}
              onOpenAgent={(tab) => props.onOpenAgent(agent, tab)}
              thread={thread || undefined}
            />
          </div>
        );
      })}
    </>
  );
}
