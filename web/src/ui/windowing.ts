// What the page's long lists share: each draws only the items in and near its view (TanStack Virtual), so
// that its cost does not grow with its length. These are the rules they draw by; the list keeps its own
// virtualizer, scroll element and item guesses.
import { defaultRangeExtractor, type Range } from "@tanstack/react-virtual";
import { useEffect, useState, type RefObject } from "react";

// The indices a list draws: those of its range (the view and the overscan beyond its edges), and those it
// keeps drawn wherever the view is (those around the keyboard focus; a tail that always shows), in order
// and each once.
// Indices outside the list are left out.
export function drawnIndices(range: Range, kept: readonly (number | undefined)[]): number[] {
  const shown = defaultRangeExtractor(range);
  const extra = kept.filter((i): i is number => i !== undefined && i >= 0 && i < range.count && !shown.includes(i));
  if (extra.length === 0) return shown;
  return [...new Set([...shown, ...extra])].sort((a, b) => a - b);
}

// The items a list keeps drawn for the item holding the focus: that item, so that the focus stays where it
// is while the person scrolls away and back, and its neighbours, so that Tab and Shift+Tab from it go on
// to them rather than past the list.
export function aroundFocus(index: number | undefined): number[] {
  return index === undefined || index < 0 ? [] : [index - 1, index, index + 1];
}

// The overscan to draw with: none until the list's first frame is painted, so that the first drawing holds
// only the items in view and shows as soon as it can; then `overscan` items beyond each edge, so that a
// short scroll or a Tab finds them drawn.
export function useOverscanAfterPaint(overscan: number): number {
  const [now, setNow] = useState(0);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setNow(overscan));
    return () => cancelAnimationFrame(frame);
  }, [overscan]);
  return now;
}

// The key (the `data-key` attribute) of the item under `container` that holds the keyboard focus, or
// undefined while the focus is elsewhere. A list keeps that item drawn: an item that leaves the document
// takes the focus with it, and the next Tab would start again from the top of the page. The focus read is
// the document's active element, which stays put while the window itself is in the background.
export function useFocusedKey(container: RefObject<HTMLElement | null>): string | undefined {
  const [key, setKey] = useState<string>();
  useEffect(() => {
    const look = () => {
      const active = document.activeElement;
      const item = active?.closest<HTMLElement>("[data-key]");
      setKey(item && container.current?.contains(item) ? item.dataset.key : undefined);
    };
    // Focus that moves to another element is seen by its focusin. Focus that goes nowhere (a click on
    // plain text, or the window put in the background) is looked at once the move is over: not sooner, as
    // a state change made in the middle of it would draw the list without the item losing the focus.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const out = (event: FocusEvent) => {
      if (event.relatedTarget !== null) return;
      clearTimeout(timer);
      timer = setTimeout(look, 0);
    };
    document.addEventListener("focusin", look);
    document.addEventListener("focusout", out);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("focusin", look);
      document.removeEventListener("focusout", out);
    };
  }, [container]);
  return key;
}
