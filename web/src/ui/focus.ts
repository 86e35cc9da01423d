// What the page's focus handling shares: which elements take the focus, and where it goes when the row that
// held it is taken away.
import { useLayoutEffect, useRef, type RefObject } from "react";

export const kFocusable = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// Keeps the focus in a list whose rows (the children of `list`) can be removed: once a row is gone, the focus
// goes to the row that took its place (the next one), else to the new last row, else, when none is left, to
// `fallback`. The list calls the answer with the control that removes a row, just before removing it.
export function useFocusAfterRemoval(
  list: RefObject<HTMLElement | null>,
  fallback: () => HTMLElement | null | undefined,
): (control: Element) => void {
  const pending = useRef<{ index: number; count: number }>(undefined);
  // After every drawing, until one has the list a row shorter.
  useLayoutEffect(() => {
    const was = pending.current;
    if (!was) return;
    const rows = list.current ? [...list.current.children] : [];
    if (rows.length >= was.count) return;
    pending.current = undefined;
    const row = rows[Math.min(was.index, rows.length - 1)];
    (row?.querySelector<HTMLElement>(kFocusable) ?? fallback())?.focus();
  });
  return (control) => {
    const rows = list.current ? [...list.current.children] : [];
    const index = rows.findIndex((row) => row.contains(control));
    pending.current = index < 0 ? undefined : { index, count: rows.length };
  };
}
