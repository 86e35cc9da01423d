// A read repeated while a screen is shown.
import { useEffect, useRef } from "react";

// Runs `read` at once and then every `everyMs` while mounted. A tick that finds the previous read still
// unanswered is skipped: a request through the shell has no time-out, so a stuck one must not pile up more.
// The latest `read` is used on each tick.
export function usePoll(read: () => Promise<unknown>, everyMs: number): void {
  const latest = useRef(read);
  useEffect(() => {
    latest.current = read;
  });
  useEffect(() => {
    let asking = false;
    const tick = () => {
      if (asking) return;
      asking = true;
      void latest.current().finally(() => {
        asking = false;
      });
    };
    const timer = window.setInterval(tick, everyMs);
    tick();
    return () => window.clearInterval(timer);
  }, [everyMs]);
}

// A ref that is true while the component is mounted, for answers that arrive after it is gone.
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
