// A small menu of agents under its toggle, shared by the add menu and the "used by" badge. Escape, a
// press outside `anchor` or focus leaving it closes the menu; the arrow keys move between the agents, and
// Tab or Shift+Tab leaves the menu (its items are out of the tab order) and so closes it.
import { useEffect, useRef, type KeyboardEvent, type RefObject } from "react";
import { Avatar } from "../avatars/Avatar";
import type { AgentEntry } from "../home/stores";
import { Tooltip } from "../ui/Tooltip";

export interface AgentMenuProps {
  label: string;
  heading: string;
  agents: AgentEntry[];
  itemTitle?: (agent: AgentEntry) => string;
  anchor: RefObject<HTMLElement | null>;
  focusFirst: boolean; // opened from the toggle's click, so the keyboard lands in the menu
  onChoose: (agent: AgentEntry) => void;
  onClose: (refocus: boolean) => void;
}

export function AgentMenu({ label, heading, agents, itemTitle, anchor, focusFirst, onChoose, onClose }: AgentMenuProps) {
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (focusFirst) box.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, [focusFirst]);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      onClose(anchor.current?.contains(document.activeElement) ?? false);
    };
    const onDown = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !anchor.current?.contains(e.target)) onClose(false);
    };
    const onFocus = (e: FocusEvent) => {
      if (!(e.target instanceof Node) || box.current?.contains(e.target)) return;
      // Back from the menu to its own toggle (Shift+Tab) leaves it too.
      const fromMenu = e.relatedTarget instanceof Node && box.current?.contains(e.relatedTarget);
      if (fromMenu || !anchor.current?.contains(e.target)) onClose(false);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("focusin", onFocus);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("focusin", onFocus);
    };
  }, [anchor, onClose]);

  const move = (e: KeyboardEvent) => {
    const step = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[(at + step + items.length) % items.length]?.focus();
  };

  // The padding, not a margin, keeps the gap under the toggle inside the anchor, so that a pointer moving
  // from the toggle into the menu does not leave it.
  return (
    <div className="absolute right-0 top-full z-30 pt-1">
      <div
        ref={box}
        role="menu"
        aria-label={label}
        data-track-private=""
        onKeyDown={move}
        className="w-56 rounded-lg border border-stone-200 bg-white p-1 text-left shadow-lg dark:border-stone-700 dark:bg-stone-800"
      >
        <p className="px-2 py-1 text-xs text-ink-muted">{heading}</p>
        {agents.map((agent) => (
          <Tooltip key={agent.name} text={itemTitle?.(agent) ?? ""}>
            <button
              type="button"
              role="menuitem"
              tabIndex={-1}
              onClick={() => onChoose(agent)}
              className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-sm text-stone-800 outline-none hover:bg-stone-100 focus-key:bg-stone-100 focus-key:ring-2 focus-key:ring-primary-500 focus-key:ring-inset dark:text-stone-100 dark:hover:bg-stone-700 dark:focus-key:bg-stone-700 dark:focus-key:ring-primary-400"
            >
              <span aria-hidden="true" className="inline-flex">
                <Avatar value={agent.avatar} label={agent.label} size={20} />
              </span>
              <span className="truncate">{agent.label}</span>
            </button>
          </Tooltip>
        ))}
      </div>
    </div>
  );
}
