import { RunEntry, type RunEntryShared } from "./RunEntry";
import { runItems } from "./runs";
import type { PageMessage } from "./transcript";
import { useTranslation } from "../i18n";

export interface RunListProps extends RunEntryShared {
  messages: PageMessage[]; // the displayed messages
  all: PageMessage[]; // the whole transcript, for reply counts
  scope?: string; // tells the thread panel's runs from the main transcript's
}

// Messages drawn as author runs with day separators, all of them: the thread panel's short lists.
export function RunList({ messages, all, scope, ...shared }: RunListProps) {
  const { i18n } = useTranslation();
  return (
    <>
      {runItems(messages, all, shared.own, new Date(), i18n.language, scope).map((item) => (
        <div key={item.key}>
          <RunEntry item={item} {...shared} />
        </div>
      ))}
    </>
  );
}
