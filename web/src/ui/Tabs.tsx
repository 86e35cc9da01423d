// The page's one tab row: a tablist whose tabs each control the one panel under it. Only the chosen tab is in
// the tab order; the arrow keys move to the tab before or after (round from the last to the first), Home and
// End to the first and the last, and the tab the focus lands on is chosen. A trailing action (a button
// beside the tabs) sits next to the tablist, outside it, so the list holds tabs only.
import { useId, type ReactNode } from "react";

import { useRovingChoice } from "./roving";

export interface TabItem<K extends string> {
  key: K;
  label: ReactNode;
  trackLabel?: string; // the usage label of the tab's button
}

export interface TabsProps<K extends string> {
  tabs: readonly TabItem<K>[];
  selected: K;
  onSelect: (key: K) => void;
  label?: string; // the name of the tablist
  idBase?: string; // the tabs' ids are `${idBase}-${key}` and the panel's `${idBase}-panel`
  tabClassName: (selected: boolean) => string;
  listClassName?: string;
  rowClassName?: string; // the row that holds the tablist and the trailing action
  panelClassName?: string;
  trailing?: ReactNode;
  className?: string;
  children: ReactNode; // the chosen tab's content
}

// A screen's row of sections: underlined tabs that scroll sideways when the row is narrow.
export const kSectionList = "flex gap-1 overflow-x-auto border-b border-stone-200 dark:border-stone-700";
export const sectionTab = (chosen: boolean) =>
  `-mb-px whitespace-nowrap border-b-2 px-3 py-2 text-sm font-medium ${
    chosen
      ? "border-primary-600 text-primary-700 dark:border-primary-400 dark:text-primary-300"
      : "border-transparent text-ink-muted hover:text-stone-800 dark:hover:text-stone-100"
  }`;

export function Tabs<K extends string>(props: TabsProps<K>) {
  const generated = useId();
  const base = props.idBase ?? `tabs${generated.replace(/:/g, "")}`;
  const keys = props.tabs.map((tab) => tab.key);
  const tabId = (key: K) => `${base}-${key}`;
  const panelId = `${base}-panel`;

  const { onKeyDown, refOf } = useRovingChoice(keys, props.selected, props.onSelect);

  const list = (
    <div role="tablist" aria-label={props.label} onKeyDown={onKeyDown} className={props.listClassName}>
      {props.tabs.map((tab) => {
        const chosen = tab.key === props.selected;
        return (
          <button
            key={tab.key}
            ref={refOf(tab.key)}
            id={tabId(tab.key)}
            type="button"
            role="tab"
            aria-selected={chosen}
            aria-controls={panelId}
            tabIndex={chosen ? 0 : -1}
            data-track-label={tab.trackLabel}
            onClick={() => props.onSelect(tab.key)}
            className={props.tabClassName(chosen)}
          >
            {tab.label}
          </button>
        );
      })}
    </div>
  );

  return (
    <div className={props.className}>
      {props.trailing === undefined ? (
        list
      ) : (
        <div className={props.rowClassName}>
          {list}
          {props.trailing}
        </div>
      )}
      <div id={panelId} role="tabpanel" aria-labelledby={tabId(props.selected)} className={props.panelClassName}>
        {props.children}
      </div>
    </div>
  );
}
