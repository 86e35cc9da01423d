// Author runs and day separators of a transcript.
import type { PageMessage } from "./transcript";

export interface AuthorRun {
  author: "you" | "agent";
  agent?: string; // for agent runs: the agent's name
  messages: PageMessage[];
  ts?: string; // the first time a message of the run carries
}

// Consecutive messages of one agent share a run; each message of the person is a run of its own.
export function authorRuns(messages: PageMessage[], own: string): AuthorRun[] {
  const runs: AuthorRun[] = [];
  for (const m of messages) {
    const last = runs[runs.length - 1];
    if (m.role === "user") {
      runs.push({ author: "you", messages: [m], ts: m.ts });
      continue;
    }
    const agent = m.agent ?? own;
    if (last && last.author === "agent" && last.agent === agent) {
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
export function daySeparators(runs: AuthorRun[], now: Date, language: string): (string | undefined)[] {
  const today = dayKey(now);
  const yesterday = dayKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  let last: string | undefined;
  return runs.map((run) => {
    if (!run.ts) return undefined;
    const date = new Date(run.ts);
    if (Number.isNaN(date.getTime())) return undefined;
    const key = dayKey(date);
    if (key === last) return undefined;
    last = key;
    if (key === today) return "today";
    if (key === yesterday) return "yesterday";
    return date.toLocaleDateString(language, {
      weekday: "long",
      month: "long",
      day: "numeric",
      ...(date.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}),
    });
  });
}
