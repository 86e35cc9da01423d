import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { kReactionEmojis } from "./threads";

// The grid of reaction emojis. Escape, or a press outside it that is not on a picker's toggle, closes it.
export function ReactionPicker({ onPick, onClose }: { onPick: (emoji: string) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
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
      className="absolute top-8 right-0 z-20 grid grid-cols-8 gap-1 rounded-lg border border-stone-200 bg-white p-2 shadow-lg dark:border-stone-700 dark:bg-stone-800"
    >
      {kReactionEmojis.map((emoji) => (
        <button
          key={emoji}
          type="button"
          aria-label={emoji}
          data-track-label="React with"
          className="rounded p-1 text-lg hover:bg-stone-100 dark:hover:bg-stone-700"
          onClick={() => onPick(emoji)}
        >
          {emoji}
        </button>
      ))}
    </div>
  );
}
