import { useCallback, useRef, useState } from "react";
import iconUrl from "../assets/quorvia-icon.png";
import type { AgentEntry } from "../home/stores";
import { AgentMenu } from "./AgentMenu";
import { openAgentSettings } from "./openSettings";
import { useTranslation } from "../i18n";

// The count of agents that have a tool, at its card's corner; hovering or clicking lists them, and
// choosing one opens its settings on Tools.
export function UsedByBadge({ agents }: { agents: AgentEntry[] }) {
  const { t } = useTranslation();
  const [hovered, setHovered] = useState(false);
  const [clicked, setClicked] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const label = t("library.usedByCount", { count: agents.length }); // holds the count the badge shows
  const close = useCallback((refocus: boolean) => {
    setHovered(false);
    setClicked(false);
    if (refocus) toggle.current?.focus();
  }, []);
  if (agents.length === 0) return null;
  const open = hovered || clicked;
  return (
    <div ref={anchor} className="relative" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
      <button
        ref={toggle}
        type="button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        data-track-label="Library used by tools"
        onClick={() => setClicked((c) => !c)}
        className="flex items-center gap-1 rounded-full border border-stone-200 bg-white px-1.5 py-0.5 text-xs font-medium text-stone-700 shadow-sm hover:border-stone-300 dark:border-stone-600 dark:bg-stone-100 dark:text-stone-800"
      >
        <img src={iconUrl} alt="" width={16} height={16} className="rounded-sm" />
        {agents.length}
      </button>
      {open && (
        <AgentMenu
          label={label}
          heading={t("library.usedBy")}
          agents={agents}
          itemTitle={(agent) => t("library.openAgent", { name: agent.label })}
          anchor={anchor}
          focusFirst={clicked}
          onClose={close}
          onChoose={(agent) => {
            close(false);
            openAgentSettings(agent.name, "tools");
          }}
        />
      )}
    </div>
  );
}
