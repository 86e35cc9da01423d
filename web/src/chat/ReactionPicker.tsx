import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { kReactionEmojis } from "./threads";
import { useTranslation } from "../i18n";

// The part of the window where `element` can be seen: the viewport cut by every ancestor that clips.
function visibleBounds(element: Element): { top: number; bottom: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (getComputedStyle(node).overflowY === "visible") continue;
    const rect = node.getBoundingClientRect();
    top = Math.max(top, rect.top);
    bottom = Math.min(bottom, rect.bottom);
  }
  return { top, bottom };
}

// The grid of reaction emojis, under its toggle, or over it when there is no room below (the last
// message). Escape, or a press outside it that is not on a picker's toggle, closes it.
export function ReactionPicker({ onPick, onClose }: { onPick: (emoji: string) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const [above, setAbove] = useState(false);
  useLayoutEffect(() => {
    const element = box.current;
    const anchor = element?.parentElement;
    if (!element || !anchor) return;
    const room = visibleBounds(anchor);
    const toggle = anchor.getBoundingClientRect();
    const height = element.getBoundingClientRect().height;
    setAbove(toggle.bottom + height > room.bottom && toggle.top - height >= room.top);
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    const onDown = (e: MouseEvent) => {
      const target = e.target instanceof Element ? e.target : null;
      if (box.current?.contains(target) || target?.closest("[data-reaction-toggle]")) return;
      onClose();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
    };
  }, [onClose]);
  return (
    <div
      ref={box}
      role="dialog"
      aria-label={t("chat.reactions.choose")}
      className={`absolute right-0 z-20 grid w-max grid-cols-[repeat(8,2rem)] gap-0.5 rounded-lg border border-stone-200 bg-white p-1.5 shadow-lg dark:border-stone-700 dark:bg-stone-800 ${
        above ? "bottom-full mb-1" : "top-full mt-1"
      }`}
    >
      {kReactionEmojis.map((emoji) => (
        <button
          key={emoji}
          type="button"
          aria-label={emoji}
          data-track-label="React with"
          className="flex size-8 items-center justify-center rounded text-lg leading-none hover:bg-stone-100 focus-visible:bg-stone-100 dark:hover:bg-stone-700 dark:focus-visible:bg-stone-700"
          onClick={() => onPick(emoji)}
        >
          {emoji}
        </button>
      ))}
    </div>
  );
}
