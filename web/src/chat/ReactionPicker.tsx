import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";
import { kReactionEmojis, nextEmoji } from "./threads";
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

export interface ReactionPickerProps {
  toggle: RefObject<HTMLElement | null>; // the button that opened it, which has the focus back when it closes
  onPick: (emoji: string) => void;
  onClose: () => void;
}

// The grid of reaction emojis, under its toggle, or over it when there is no room below (the last
// message). It takes the focus when it opens; the arrow keys move between the emojis, and one emoji at a
// time is in the tab order. Escape or a choice closes it and gives the focus back to its toggle; a press
// outside it that is not on a picker's toggle, or the focus leaving it, closes it and leaves the focus be.
export function ReactionPicker({ toggle, onPick, onClose }: ReactionPickerProps) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const [above, setAbove] = useState(false);
  const [at, setAt] = useState(0);
  const buttons = () => [...(box.current?.querySelectorAll<HTMLButtonElement>("button") ?? [])];
  // Opened by a press of the pointer, the first emoji takes the focus without its keyboard ring; the ring
  // shows once a key moves it (or when a key opened the picker).
  useEffect(() => buttons()[0]?.focus({ focusVisible: document.documentElement.dataset.input === "key" } as FocusOptions), []);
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
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      onClose();
      toggle.current?.focus();
    };
    const outside = (e: Event) => {
      const target = e.target instanceof Element ? e.target : null;
      if (box.current?.contains(target) || target?.closest("[data-reaction-toggle]")) return;
      onClose();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", outside);
    document.addEventListener("focusin", outside);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("focusin", outside);
    };
  }, [onClose, toggle]);
  const move = (e: ReactKeyboardEvent) => {
    const all = buttons();
    const next = nextEmoji(e.key, at, all.length);
    if (next === undefined) return;
    e.preventDefault();
    setAt(next);
    all[next]?.focus();
  };
  return (
    <div
      ref={box}
      role="dialog"
      aria-label={t("chat.reactions.choose")}
      onKeyDown={move}
      className={`absolute right-0 z-20 grid w-max grid-cols-[repeat(8,2rem)] gap-0.5 rounded-lg border border-stone-200 bg-white p-1.5 shadow-lg dark:border-stone-700 dark:bg-stone-800 ${
        above ? "bottom-full mb-1" : "top-full mt-1"
      }`}
    >
      {kReactionEmojis.map((emoji, index) => (
        <button
          key={emoji}
          type="button"
          tabIndex={index === at ? 0 : -1}
          aria-label={emoji}
          data-track-label="React with"
          className="flex size-8 items-center justify-center rounded text-lg leading-none outline-none hover:bg-stone-100 key-input-focus:bg-stone-100 key-input-focus:ring-2 key-input-focus:ring-primary-500 dark:hover:bg-stone-700 dark:key-input-focus:bg-stone-700 dark:key-input-focus:ring-primary-400"
          onClick={() => {
            onPick(emoji);
            toggle.current?.focus();
          }}
        >
          {emoji}
        </button>
      ))}
    </div>
  );
}
