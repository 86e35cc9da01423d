// The page's own tooltip. The window's engine draws `title` attributes as tips of its own, which stay on
// screen once the pointer has stopped or the screen has changed; this one belongs to the page, so it goes
// with its anchor. It wraps one element (the anchor) and shows its text next to it, after a short delay,
// while the pointer rests on the anchor or the keyboard has put the focus there. The pointer may move from
// the anchor onto the tip (to read it at a larger zoom, say) and the tip stays; Escape dismisses it.
import {
  cloneElement,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type MouseEvent,
  type PointerEvent,
  type ReactElement,
} from "react";
import { createPortal } from "react-dom";
import { keyboardFocused } from "./keyboardFocus";

export const kTooltipDelay = 500; // ms of rest before the tip shows
const kGap = 6; // px between the anchor and the tip
const kMargin = 4; // px kept clear of the window's edges
export const kLeaveGrace = 150; // ms the tip stays once the pointer has left its anchor, time to cross onto the tip

interface AnchorProps {
  onPointerEnter?: (e: PointerEvent<HTMLElement>) => void;
  onPointerLeave?: (e: PointerEvent<HTMLElement>) => void;
  onFocus?: (e: FocusEvent<HTMLElement>) => void;
  onBlur?: (e: FocusEvent<HTMLElement>) => void;
  onClick?: (e: MouseEvent<HTMLElement>) => void;
  "aria-describedby"?: string;
  "data-tooltip"?: string;
}

export interface TooltipProps {
  text: string; // an empty text shows no tip
  children: ReactElement<AnchorProps>; // the anchor: it keeps its own accessible name
}

// Where the tip goes: under the anchor, or over it when there is no room below, and always inside the window.
export function placeTip(
  anchor: { left: number; top: number; bottom: number; width: number },
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const centred = anchor.left + anchor.width / 2 - tip.width / 2;
  const left = Math.max(kMargin, Math.min(centred, view.width - tip.width - kMargin));
  const below = anchor.bottom + kGap;
  const above = anchor.top - kGap - tip.height;
  const top = below + tip.height <= view.height - kMargin || above < kMargin ? below : above;
  return { left, top: Math.max(kMargin, Math.min(top, view.height - tip.height - kMargin)) };
}

export function Tooltip({ text, children }: TooltipProps) {
  const id = useId();
  const [anchor, setAnchor] = useState<HTMLElement | null>(null); // set while the tip shows
  const [place, setPlace] = useState<{ left: number; top: number }>();
  const timer = useRef<number | undefined>(undefined);
  const tip = useRef<HTMLDivElement>(null);

  const hide = useCallback(() => {
    window.clearTimeout(timer.current);
    timer.current = undefined;
    setAnchor(null);
    setPlace(undefined);
  }, []);
  // The pointer left the anchor or the tip: the tip goes unless the pointer comes onto either meanwhile.
  const hideSoon = () => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(hide, kLeaveGrace);
  };
  const showSoon = (element: HTMLElement) => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setAnchor(element), kTooltipDelay);
  };

  useEffect(() => () => window.clearTimeout(timer.current), []);

  useEffect(() => {
    if (!anchor) return;
    // Escape while the tip shows hides the tip: it is heard first (on the window, while capturing) and goes
    // no further, so that a dialog under the anchor stays open. Over a menu's item it goes on too: one
    // Escape closes the menu, and the tip with it.
    const inMenu = anchor.closest('[role="menu"]') !== null;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || text === "") return;
      if (!inMenu) {
        e.preventDefault();
        e.stopPropagation();
      }
      hide();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", hide, true);
    window.addEventListener("resize", hide);
    window.addEventListener("hashchange", hide);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("resize", hide);
      window.removeEventListener("hashchange", hide);
    };
  }, [anchor, hide, text]);

  useLayoutEffect(() => {
    if (!anchor || !tip.current) return;
    const a = anchor.getBoundingClientRect();
    setPlace(
      placeTip(
        a,
        { width: tip.current.offsetWidth, height: tip.current.offsetHeight },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [anchor, text]);

  const own = children.props;
  const shown = anchor !== null && text !== "";
  const described = shown ? [own["aria-describedby"], id].filter(Boolean).join(" ") : own["aria-describedby"];
  const anchorProps: AnchorProps = {
    "data-tooltip": text || undefined,
    "aria-describedby": described,
    onPointerEnter: (e) => {
      own.onPointerEnter?.(e);
      if (e.pointerType !== "touch") showSoon(e.currentTarget);
    },
    onPointerLeave: (e) => {
      own.onPointerLeave?.(e);
      if (shown) hideSoon();
      else hide();
    },
    onFocus: (e) => {
      own.onFocus?.(e);
      if (keyboardFocused(e.currentTarget)) showSoon(e.currentTarget);
    },
    onBlur: (e) => {
      own.onBlur?.(e);
      hide();
    },
    onClick: (e) => {
      own.onClick?.(e);
      hide();
    },
  };

  return (
    <>
      {cloneElement(children, anchorProps)}
      {shown &&
        createPortal(
          <div
            ref={tip}
            id={id}
            role="tooltip"
            // The anchor names the tip in its description, which takes the text of a hidden element it names, so
            // the tip's box is for the eye alone: outside every landmark, it adds no content there.
            aria-hidden="true"
            style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
            onPointerEnter={() => window.clearTimeout(timer.current)}
            onPointerLeave={hideSoon}
            className="fixed z-[100] max-w-xs rounded-md bg-stone-800 px-2 py-1 text-xs leading-snug font-normal break-words whitespace-pre-line text-white shadow-lg dark:bg-stone-100 dark:text-stone-900"
          >
            {text}
          </div>,
          document.body,
        )}
    </>
  );
}
