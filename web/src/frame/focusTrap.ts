// Modal dialogs keep the keyboard inside: Tab and Shift+Tab go round the dialog's own controls, and focus
// that lands outside it (a click on the dimmed page, a control that went away) comes back. Dialogs open
// over one another; only the one opened last holds the focus.
import { useEffect, type RefObject } from "react";

const kFocusable = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

const open: HTMLElement[] = [];

function stops(box: HTMLElement): { first: HTMLElement; last: HTMLElement } {
  const all = [...box.querySelectorAll<HTMLElement>(kFocusable)].filter((el) => !el.matches(":disabled"));
  return { first: all[0] ?? box, last: all.at(-1) ?? box };
}

export function useFocusTrap(ref: RefObject<HTMLElement | null>, active = true): void {
  useEffect(() => {
    const box = ref.current;
    if (!active || !box) return;
    open.push(box);
    const top = () => open.at(-1) === box;
    let backwards = false;
    let byTab = false;
    const onKey = (e: KeyboardEvent) => {
      // WebKitGTK names Shift+Tab's key "Unidentified" (the keyboard's left tab); its code is still Tab.
      if ((e.key !== "Tab" && e.code !== "Tab") || !top()) return;
      backwards = e.shiftKey;
      byTab = true;
      window.setTimeout(() => (byTab = false));
      const { first, last } = stops(box);
      const active = document.activeElement;
      if (!box.contains(active) || active === box || active === (backwards ? first : last)) {
        e.preventDefault();
        (backwards ? last : first).focus();
      }
    };
    // Focus that arrives outside by Tab goes to the end it came round to; any other goes back to the
    // dialog itself when it takes focus, so that the next Tab starts at its first control.
    const onFocus = (e: FocusEvent) => {
      if (!top() || !(e.target instanceof Node) || box.contains(e.target)) return;
      const { first, last } = stops(box);
      if (byTab || !box.hasAttribute("tabindex")) (backwards ? last : first).focus();
      else box.focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocus, true);
    return () => {
      open.splice(open.indexOf(box), 1);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocus, true);
    };
  }, [ref, active]);
}
