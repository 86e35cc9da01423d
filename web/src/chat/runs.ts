// Author runs and day separators of a transcript.
import { dayLabel } from "../i18n/dates";
import { anchorOf, replyCounts } from "./threads";
import type { PageMessage } from "./transcript";

export interface AuthorRun {
  author: "you" | "agent";
  agent?: string; // for agent runs: the agent's name
  messages: PageMessage[];
  ts?: string; // the first time a message of the run carries
}

const kRunGapMs = 60_000;

// Whether `m` was stamped more than a minute after the last stamped message of `run`. A turn's messages are
// stamped together, so such a message came on its own later (a reminder posted into the Hub) and shows its
// own time.
function stampedLater(run: AuthorRun, m: PageMessage): boolean {
  const at = m.ts ? Date.parse(m.ts) : NaN;
  if (Number.isNaN(at)) return false;
  for (let i = run.messages.length - 1; i >= 0; i -= 1) {
    const ts = run.messages[i].ts;
    const before = ts ? Date.parse(ts) : NaN;
    if (!Number.isNaN(before)) return at - before > kRunGapMs;
  }
  return false;
}

// Consecutive messages of one agent share a run, unless one came later on its own; each message of the
// person is a run of its own.
export function authorRuns(messages: PageMessage[], own: string): AuthorRun[] {
  const runs: AuthorRun[] = [];
  for (const m of messages) {
    const last = runs[runs.length - 1];
    if (m.role === "user") {
      runs.push({ author: "you", messages: [m], ts: m.ts });
      continue;
    }
    const agent = m.agent ?? own;
    if (last && last.author === "agent" && last.agent === agent && !stampedLater(last, m)) {
      last.messages.push(m);
      last.ts ??= m.ts;
    } else {
      runs.push({ author: "agent", agent, messages: [m], ts: m.ts });
    }
  }
  return runs;
}

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

// For each run, the day label to draw before it, when its local day differs from the last run with a time.
// Local dates are dear to work out and a long transcript has many runs a day: a run whose time falls within
// the last labelled day's bounds is known to be on that day without one.
export function daySeparators(runs: AuthorRun[], now: Date, language: string): (string | undefined)[] {
  const today = dayKey(now);
  const yesterday = dayKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  let start = 0;
  let end = 0; // the last day's bounds in milliseconds; none at first
  return runs.map((run) => {
    if (!run.ts) return undefined;
    const time = Date.parse(run.ts);
    if (Number.isNaN(time)) return undefined;
    if (time >= start && time < end) return undefined;
    const date = new Date(time);
    start = new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
    end = new Date(date.getFullYear(), date.getMonth(), date.getDate() + 1).getTime();
    const key = dayKey(date);
    if (key === today) return "today";
    if (key === yesterday) return "yesterday";
    return dayLabel(date, language, date.getFullYear() !== now.getFullYear());
  });
}

// One author run as a list draws it: its key, the day label before it, the message its thread and
// reactions hang on, and that thread's reply count.
export interface RunItem {
  key: string;
  run: AuthorRun;
  separator?: string;
  target: PageMessage;
  replies: number;
}

// The runs of `messages` with what drawing each needs, worked out once for the whole list; `all` is the
// whole transcript, where the replies are. `scope` tells the thread panel's keys from the main transcript's.
export function runItems(messages: PageMessage[], all: PageMessage[], own: string, now: Date, language: string, scope = ""): RunItem[] {
  const runs = authorRuns(messages, own);
  const separators = daySeparators(runs, now, language);
  const replies = replyCounts(all);
  return runs.map((run, i) => {
    const first = run.messages[0];
    const target = anchorOf(run.messages);
    return {
      key: scope + (first.id ?? `run-${i}-${first.ts ?? ""}`),
      run,
      separator: separators[i],
      target,
      replies: target.id ? (replies.get(target.id) ?? 0) : 0,
    };
  });
}

const sameRun = (a: AuthorRun, b: AuthorRun) =>
  a.author === b.author &&
  a.agent === b.agent &&
  a.ts === b.ts &&
  a.messages.length === b.messages.length &&
  a.messages.every((m, i) => m === b.messages[i]);

// `next`, with each item that draws exactly as the one of the same key in `previous` replaced by that one,
// so that a drawing after a change (a message added, a reaction) draws again only the runs it touched.
export function keptItems(previous: readonly RunItem[], next: RunItem[]): RunItem[] {
  if (previous.length === 0) return next;
  const byKey = new Map(previous.map((item) => [item.key, item]));
  return next.map((item) => {
    const old = byKey.get(item.key);
    const same =
      old !== undefined &&
      old.separator === item.separator &&
      old.target === item.target &&
      old.replies === item.replies &&
      sameRun(old.run, item.run);
    return same ? old : item;
  });
}
