// The pending reminders under the task list: read at once, then every 15 s while the list is shown.
import { storedMomentText } from "../i18n/dates";
import { getReminders, type Reminder } from "../api/tasks";

export const kRemindersPollMs = 15000;

export interface RemindersPollDeps {
  show: (reminders: Reminder[]) => void;
  get?: () => Promise<Reminder[]>;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

// Starts the poll, one read at a time; a failed read changes nothing. Answers the function that stops it,
// after which no answer is shown any more.
export function pollReminders(deps: RemindersPollDeps): () => void {
  const get = deps.get ?? (async () => (await getReminders()).reminders ?? []);
  const every = deps.setInterval ?? ((run, ms) => window.setInterval(run, ms));
  const clear = deps.clearInterval ?? ((handle) => window.clearInterval(handle as number));
  let stopped = false;
  let reading = false;
  const run = () => {
    if (reading) return;
    reading = true;
    get().then(
      (reminders) => {
        reading = false;
        if (!stopped) deps.show(reminders);
      },
      () => (reading = false),
    );
  };
  run();
  const handle = every(run, kRemindersPollMs);
  return () => {
    stopped = true;
    clear(handle);
  };
}

// A due time as the page shows a moment, in `language`; a text that is not a time is shown as it is.
export function dueText(dueAt: string, language: string, now: Date = new Date()): string {
  return storedMomentText(dueAt, language, now) ?? dueAt;
}
