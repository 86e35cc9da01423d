import { useCallback, useRef, useState } from "react";
import { Icon } from "../ui/icons";
import type { AgentEntry } from "../home/stores";
import { AgentMenu } from "./AgentMenu";
import { openAgentSettings } from "./openSettings";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

// The plus button that opens an offered agent's settings on `tab`, where the person adds `name` and saves.
export function AddMenu({ name, tab, agents }: { name: string; tab: "tools" | "skills"; agents: AgentEntry[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const label = t("library.addTo", { name });
  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) toggle.current?.focus();
  }, []);
  return (
    <div ref={anchor} className="relative">
      <Tooltip text={label}>
        <button
          ref={toggle}
          type="button"
          aria-label={label}
          aria-haspopup="menu"
          aria-expanded={open}
          disabled={agents.length === 0}
          data-track-label={"Library add " + tab}
          onClick={() => setOpen((o) => !o)}
          className="flex size-8 items-center justify-center rounded-md text-primary-600 hover:bg-primary-50 disabled:cursor-not-allowed disabled:text-stone-300 dark:text-primary-300 dark:hover:bg-stone-800 dark:disabled:text-stone-600"
        >
          <Icon name="plus" size={22} />
        </button>
      </Tooltip>
      {open && (
        <AgentMenu
          label={label}
          heading={t("library.pickAgent")}
          agents={agents}
          anchor={anchor}
          focusFirst
          onClose={close}
          onChoose={(agent) => {
            setOpen(false);
            openAgentSettings(agent.name, tab);
          }}
        />
      )}
    </div>
  );
}
