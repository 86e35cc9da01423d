// What a log window shows, as plain state changes: the kept lines, the follow's state and error, and the
// filter over the lines.
import type { FollowAnswer, FollowState, LogLine } from "../api/follows";

export const kMaxLines = 5000;

export type ViewState = "loading" | FollowState | "gone";

export interface LogView {
  lines: LogLine[];
  name: string;
  state: ViewState;
  error?: string;
}

export const kStartView: LogView = { lines: [], name: "", state: "loading" };

export type LogEvent =
  { type: "answer"; answer: FollowAnswer } | { type: "failed"; message: string } | { type: "gone" } | { type: "clear" };

// The last `kMaxLines` of the shown lines followed by the new ones.
export function keepLast(shown: readonly LogLine[], incoming: readonly LogLine[]): LogLine[] {
  if (incoming.length === 0) return shown as LogLine[];
  const all = shown.concat(incoming);
  return all.length > kMaxLines ? all.slice(all.length - kMaxLines) : all;
}

export function reduceLog(view: LogView, event: LogEvent): LogView {
  switch (event.type) {
    case "answer": {
      const { answer } = event;
      return {
        lines: keepLast(view.lines, answer.lines ?? []),
        name: answer.name ?? view.name,
        state: answer.state,
        error: answer.error ?? undefined,
      };
    }
    case "failed":
      return { ...view, error: event.message };
    case "gone":
      return { ...view, state: "gone" };
    case "clear":
      return { ...view, lines: [] };
  }
}

// Polling goes on only while the backend may still send lines.
export const stillPolling = (state: ViewState) => state === "loading" || state === "following";

// The lines whose text contains the filter (trimmed, any case); every line for a blank filter.
export function filterLines(lines: readonly LogLine[], filter: string): readonly LogLine[] {
  const wanted = filter.trim().toLowerCase();
  if (wanted === "") return lines;
  return lines.filter((line) => line.text.toLowerCase().includes(wanted));
}

// Within this many pixels of the end, the line area counts as at the bottom and follows new lines.
export const kStickPx = 24;

export const atBottom = (area: { scrollHeight: number; scrollTop: number; clientHeight: number }) =>
  area.scrollHeight - area.scrollTop - area.clientHeight < kStickPx;
