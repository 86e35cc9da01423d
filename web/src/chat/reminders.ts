// The poll that posts due reminders into the Hub: at once, then every 15 s, one run at a time.
import * as api from "../api/home";
import { kHubKey } from "../platform/constants";
import { cachedConversation, forgetConversation, nowIso } from "./conversation";
import type { PageMessage } from "./transcript";

export const kReminderPollMs = 15000;

export interface ReminderPollDeps {
  // The transcript text of a delivered reminder, and the note that tells the person about it.
  text: (reminder: api.DueReminder) => string;
  notify: (reminder: api.DueReminder) => void;
  getDue?: () => Promise<api.DueReminder[]>;
  markDelivered?: (id: api.DueReminder["id"]) => Promise<boolean>;
  // Hands the messages to a Hub that is shown or busy with a turn; false when there is none.
  toHub?: (messages: PageMessage[]) => boolean;
  getHub?: () => Promise<PageMessage[]>;
  putHub?: (messages: PageMessage[]) => Promise<unknown>;
  forgetHub?: () => void;
  now?: () => string;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

function hubTakes(messages: PageMessage[]): boolean {
  const hub = cachedConversation(kHubKey);
  if (!hub || !(hub.shown || hub.turnRunning)) return false;
  hub.take(messages);
  return true;
}

// One run. The due reminders are stored first, handed to a Hub that is shown or busy with a turn or else
// appended to the stored Hub conversation, and only then marked delivered: a reminder whose storing failed
// stays due, and the next run tries it again. Each is marked on its own, so that one refused mark leaves
// the others marked, and the person is told of those this desktop delivered.
export async function pollOnce(deps: ReminderPollDeps): Promise<void> {
  const getDue = deps.getDue ?? (async () => (await api.getDueReminders()).reminders ?? []);
  const markDelivered = deps.markDelivered ?? (async (id) => (await api.markDelivered(id)).delivered === true);
  let due: api.DueReminder[];
  try {
    due = await getDue();
  } catch {
    return;
  }
  if (due.length === 0) return;
  const ts = (deps.now ?? nowIso)();
  const messages: PageMessage[] = due.map((r) => ({
    role: "assistant",
    content: deps.text(r),
    tool_calls: [],
    ts,
  }));
  if (!(deps.toHub ?? hubTakes)(messages)) {
    try {
      const hub = await (deps.getHub ?? storedHub)();
      await (deps.putHub ?? ((m) => api.putConversation(kHubKey, m)))([...hub, ...messages]);
    } catch {
      return;
    }
    (deps.forgetHub ?? (() => forgetConversation(kHubKey)))();
  }
  for (const reminder of due) {
    let delivered: boolean;
    try {
      delivered = await markDelivered(reminder.id);
    } catch {
      continue;
    }
    if (delivered) deps.notify(reminder);
  }
}

// The stored Hub conversation, read once a save of the cached Hub that may still be under way has ended,
// so that the appended list does not overwrite it.
async function storedHub(): Promise<PageMessage[]> {
  await cachedConversation(kHubKey)?.saved();
  return (await api.getConversation(kHubKey)).messages ?? [];
}

// Starts the poll; answers the function that stops it.
export function startReminderPoll(deps: ReminderPollDeps): () => void {
  const every = deps.setInterval ?? ((run, ms) => window.setInterval(run, ms));
  const stop = deps.clearInterval ?? ((handle) => window.clearInterval(handle as number));
  let running = false;
  const run = () => {
    if (running) return;
    running = true;
    void pollOnce(deps).finally(() => (running = false));
  };
  run();
  const handle = every(run, kReminderPollMs);
  return () => stop(handle);
}
