import { memo } from "react";
import { RunRow, type RunAgent } from "./RunRow";
import type { RunItem } from "./runs";
import type { Images, PageMessage } from "./transcript";
import { useTranslation } from "../i18n";

// What every run of a list is drawn with.
export interface RunEntryShared {
  own: string;
  agentOf: (name: string) => RunAgent;
  person: { name: string; avatar?: string };
  images: Images;
  picker?: string; // the run whose reaction picker is open
  onPicker: (run: string | undefined) => void;
  onReact: (target: PageMessage, emoji: string) => void;
  onOpenAgent: (agent: string, tab?: "property") => void;
  onOpenThread?: (anchor: PageMessage) => void; // main transcript only
}

function Separator({ label }: { label: string }) {
  return (
    <div role="separator" aria-label={label} className="my-3 flex items-center gap-3 text-xs text-ink-muted">
      <span className="h-px flex-1 bg-stone-200 dark:bg-stone-700" />
      <span className="rounded-full border border-stone-200 px-3 py-0.5 dark:border-stone-700">{label}</span>
      <span className="h-px flex-1 bg-stone-200 dark:bg-stone-700" />
    </div>
  );
}

// One author run of a list, after its day separator when it starts a day. A list draws again whenever
// anything around it changes (a measured height, the thinking indicator, an answer for the frame); a run
// whose item and shared props are the same is not drawn again.
export const RunEntry = memo(function RunEntry({ item, ...props }: RunEntryShared & { item: RunItem }) {
  const { t, i18n } = useTranslation();
  const { key, run, separator, target } = item;
  const agent = run.agent ?? props.own;
  const thread = props.onOpenThread && { replies: item.replies, open: () => props.onOpenThread?.(target) };
  return (
    <>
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
        pickerOpen={props.picker === key}
        onPicker={(open) => props.onPicker(open ? key : undefined)}
        onReact={(emoji) => props.onReact(target, emoji)}
        onOpenAgent={(tab) => props.onOpenAgent(agent, tab)}
        thread={thread || undefined}
      />
    </>
  );
});
