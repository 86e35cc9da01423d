// An agent's Markdown text with its rich blocks: charts, e-mail lists and calendars. In the transcript it
// takes the transcript's type; elsewhere (a task run's output) it stands as a card.
import { memo } from "react";
import { CalendarBlock } from "./text/CalendarBlock";
import { Chart } from "./text/Chart";
import { EmailListBlock } from "./text/EmailListBlock";
import { agentLink, kMarkdownType, Markdown, type BlockRenderers } from "./text/Markdown";

const kBlocks: BlockRenderers = {
  d3: (code) => <Chart code={code} />,
  "email-list": (text) => <EmailListBlock text={text} />,
  calendar: (text) => <CalendarBlock text={text} />,
};

// Parsing Markdown is the dearest part of drawing a transcript, and a transcript redraws on every change
// (each message, each save, the thinking indicator): a text that did not change is not parsed again.
export const AgentText = memo(function AgentText({ text, bare = true }: { text: string; bare?: boolean }) {
  const className = bare
    ? kMarkdownType
    : `${kMarkdownType} rounded-xl border border-stone-200 bg-white px-4 py-3 dark:border-stone-700 dark:bg-stone-900`;
  return <Markdown text={text} link={agentLink} blocks={kBlocks} className={className} />;
});
