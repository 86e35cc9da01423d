// Collects cloud-change emissions and raises one `quorvia:app-changed` after 250 ms of quiet.
import { kAppChanged } from "../platform/constants";

export const kCloudQuietMs = 250;

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const kWindowTimers: Timers = {
  set: (run, ms) => window.setTimeout(run, ms),
  clear: (handle) => window.clearTimeout(handle as number),
};

// Answers the function that takes each emission; `raise` gets the batch's changes ([] means everything).
export function cloudChangeBatcher(
  raise: (changes: unknown[]) => void = (changes) =>
    window.dispatchEvent(new CustomEvent(kAppChanged, { detail: { remote: true, changes } })),
  timers: Timers = kWindowTimers,
): { take: (changes: unknown[]) => void; cancel: () => void } {
  let batch: unknown[] = [];
  let everything = false;
  let timer: unknown;
  const flush = () => {
    timer = undefined;
    const changes = everything ? [] : batch;
    batch = [];
    everything = false;
    raise(changes);
  };
  return {
    take(changes) {
      if (changes.length === 0) everything = true;
      batch.push(...changes);
      if (timer !== undefined) timers.clear(timer);
      timer = timers.set(flush, kCloudQuietMs);
    },
    cancel() {
      if (timer !== undefined) timers.clear(timer);
      timer = undefined;
    },
  };
}
