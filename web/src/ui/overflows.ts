// Whether an element's content runs past its box along one axis, kept up to date as either changes size. An
// area that scrolls takes the focus while it does (tabIndex 0), so that the keyboard can scroll it; one that
// fits stays out of the tab order.
import { useEffect, useState, type RefObject } from "react";

export function useOverflows(ref: RefObject<HTMLElement | null>, axis: "x" | "y"): boolean {
  const [overflows, setOverflows] = useState(false);
  // Runs after every render: the content may have changed, and its children with it.
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const check = () => setOverflows(axis === "y" ? el.scrollHeight > el.clientHeight + 1 : el.scrollWidth > el.clientWidth + 1);
    const watch = new ResizeObserver(check);
    watch.observe(el);
    for (const child of el.children) watch.observe(child);
    check();
    return () => watch.disconnect();
  });
  return overflows;
}
