// A conversation as the page holds it: its transcript state, loading and saving, the refresh on focus,
// and one chat turn. Conversations stay in a page-wide cache for the page's life, so that a view made
// again for the same key starts from where the last one left it, and a turn that outlives its view still
// lands in its conversation and is saved.
//
// A long conversation loads newest first: its newest messages are shown at once, and the whole list is
// asked for once they are drawn. Until it is in, changes show on the newest part and are kept; they are
// then made again on the whole list, which alone is ever saved, and a turn sends the agent the whole list.
import * as api from "../api/home";
import { errorText, type SetupCode, SetupError, statusOfError } from "../api/client";
import { track } from "../usage/usage";
import { mergeImages, messagesForAgent, placeReply, type Images, type PageMessage } from "./transcript";

export interface TranscriptState {
  messages: PageMessage[];
  stopped: boolean;
  trimmed: number;
  images: Images;
  // The context window the last turn assumed for a local server that states none.
  assumedWindow?: number;
}

export interface Snapshot {
  state?: TranscriptState;
  loadError?: string;
  // Only the newest messages are in; the older ones follow.
  partial?: boolean;
}

export interface Newest {
  messages: PageMessage[];
  total: number; // how many the conversation holds
}

export interface ConversationIo {
  get: (key: string) => Promise<PageMessage[]>;
  put: (key: string, messages: PageMessage[]) => Promise<unknown>;
  saveFailed: (error: string) => void;
  // The newest `count` messages; without it the whole list is asked for at once.
  newest?: (key: string, count: number) => Promise<Newest>;
  // Resolves once what was just published has been drawn, when the whole list is asked for.
  drawn?: () => Promise<void>;
  // Resolves after the page had a turn between reading the whole list and drawing it, so that each is a
  // task of its own rather than one long one.
  pause?: () => Promise<void>;
}

// Messages asked for ahead of the whole list: many more than any window shows, so that the part drawn
// first is exactly what the whole list draws there.
export const kNewestMessages = 200;

type Change = (state: TranscriptState) => TranscriptState;

export class Conversation {
  private snapshot: Snapshot = {};
  private lastSaved?: PageMessage[];
  private loading?: Promise<void>;
  private early = false; // the load in flight was asked for ahead of any view: its failure is not shown
  private putting?: Promise<void>; // the PUT in flight
  private next?: PageMessage[]; // the latest list changed while it was in flight
  private views = 0;
  private turns = 0;
  private waiting: PageMessage[] = [];
  private changes?: Change[]; // while only the newest messages are in: the changes made to them, in order
  private rest?: Promise<boolean>; // the whole list's load: true once it is in
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly key: string,
    private readonly io: ConversationIo,
  ) {}

  get = (): Snapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get state(): TranscriptState | undefined {
    return this.snapshot.state;
  }

  // A view shows this conversation until the returned function is called.
  attach(): () => void {
    this.views++;
    if (!this.snapshot.state) void this.load();
    let left = false;
    return () => {
      if (!left) this.views--;
      left = true;
    };
  }

  get shown(): boolean {
    return this.views > 0;
  }

  get turnRunning(): boolean {
    return this.turns > 0;
  }

  // Resolves once the first messages are shown (or the load failed).
  load(): Promise<void> {
    this.early = false;
    return this.fetch();
  }

  // Asks for the messages before any view shows them, so that the answer is on its way while the screen
  // around the view is still being drawn. A failure shows nothing: the view that attaches asks again and
  // shows its own; one that attaches while this ask runs shows its failure.
  preload(): void {
    if (this.snapshot.state || this.loading) return;
    this.early = true;
    void this.fetch();
  }

  // Resolves true once the whole list is in: at once when it already is, false when its load failed.
  whole(): Promise<boolean> {
    return this.rest ?? Promise.resolve(this.snapshot.state !== undefined);
  }

  private fetch(): Promise<void> {
    this.loading ??= this.first()
      .then(
        (first) => {
          if (first.total <= first.messages.length) {
            this.lastSaved = first.messages;
            this.publish({ state: fresh(first.messages) });
            this.flush();
            return;
          }
          this.changes = [];
          this.publish({ state: fresh(first.messages), partial: true });
          this.rest = this.fetchRest();
        },
        (e: unknown) => {
          if (!this.early) this.publish({ loadError: errorText(e) });
        },
      )
      .finally(() => {
        this.loading = undefined;
        this.early = false;
      });
    return this.loading;
  }

  private first(): Promise<Newest> {
    if (this.io.newest) return this.io.newest(this.key, kNewestMessages);
    return this.io.get(this.key).then((messages) => ({ messages, total: messages.length }));
  }

  // The whole list, asked for once the newest messages are drawn; the changes made meanwhile are made
  // again on it, in order, and saved. Its failure shows as the load's.
  private async fetchRest(): Promise<boolean> {
    try {
      await (this.io.drawn ?? (() => Promise.resolve()))();
      const messages = await this.io.get(this.key);
      await (this.io.pause ?? (() => Promise.resolve()))();
      const changes = this.changes ?? [];
      this.changes = undefined;
      this.lastSaved = messages;
      this.publish({ state: changes.reduce((state, change) => change(state), fresh(messages)) });
      this.save();
      this.flush();
      return true;
    } catch (e) {
      this.changes = undefined;
      this.publish({ loadError: errorText(e) });
      return false;
    } finally {
      this.rest = undefined;
    }
  }

  // Changes the state (nothing before it is loaded) and saves the messages when they changed.
  // While only the newest messages are in, the change shows on them and is kept to be made again on the
  // whole list; nothing is saved until then. A change is a function of the state it is given.
  update(change: Change): void {
    const state = this.snapshot.state;
    if (!state) return;
    if (this.changes) {
      this.changes.push(change);
      this.publish({ state: change(state), partial: true });
      return;
    }
    this.publish({ state: change(state) });
    this.save();
  }

  // One PUT of the key at a time: the backend may apply two PUTs in flight in either order, and the older
  // list landing last would undo the newer change. A change made meanwhile is sent once the PUT ends, and
  // only the latest of several such changes.
  private save(): void {
    const messages = this.snapshot.state?.messages;
    if (!messages || messages === this.lastSaved) return;
    this.lastSaved = messages;
    if (this.putting) {
      this.next = messages;
      return;
    }
    this.send(messages);
  }

  private send(messages: PageMessage[]): void {
    this.putting = this.io
      .put(this.key, messages)
      .then(
        () => undefined,
        (e: unknown) => this.io.saveFailed(errorText(e)),
      )
      .finally(() => {
        this.putting = undefined;
        const next = this.next;
        this.next = undefined;
        if (next) this.send(next);
      });
  }

  // Resolves once no save of this conversation is in flight or waiting.
  async saved(): Promise<void> {
    while (this.putting) await this.putting;
  }

  // The refresh when the window gains focus: skipped while a turn runs or a save is in flight, and its
  // answer dropped when the transcript changed meanwhile, so that it never undoes a change.
  async refresh(): Promise<void> {
    if (!this.snapshot.state || this.changes || this.turns > 0 || this.putting) return;
    const asked = this.lastSaved;
    let messages: PageMessage[];
    try {
      messages = await this.io.get(this.key);
    } catch {
      return;
    }
    const state = this.snapshot.state;
    if (!state || this.changes || this.turns > 0 || this.putting || this.lastSaved !== asked) return;
    if (JSON.stringify(messages) === JSON.stringify(asked)) return;
    this.lastSaved = messages;
    this.publish({ state: { ...state, messages, stopped: false } });
  }

  // Messages from outside a turn (due reminders): appended once the whole transcript is loaded and no turn
  // runs.
  take(messages: PageMessage[]): void {
    this.waiting.push(...messages);
    this.flush();
  }

  beginTurn(): void {
    this.turns++;
  }

  endTurn(): void {
    this.turns--;
    this.flush();
  }

  private flush(): void {
    if (this.waiting.length === 0 || !this.snapshot.state || this.changes || this.turns > 0) return;
    const waiting = this.waiting;
    this.waiting = [];
    this.update((s) => ({ ...s, messages: [...s.messages, ...waiting] }));
  }

  private publish(snapshot: Snapshot): void {
    this.snapshot = snapshot;
    for (const listener of this.listeners) listener();
  }
}

const fresh = (messages: PageMessage[]): TranscriptState => ({ messages, stopped: false, trimmed: 0, images: {} });

// After the next frame is painted: a task queued from inside the frame's callback runs after its paint.
const afterPaint = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

const defaultIo: ConversationIo = {
  get: async (key) => (await api.getConversation(key)).messages ?? [],
  put: api.putConversation,
  saveFailed: () => undefined,
  newest: async (key, count) => {
    const answer = await api.getNewestMessages(key, count);
    const messages = answer.messages ?? [];
    return { messages, total: answer.total ?? messages.length };
  },
  drawn: afterPaint,
  pause: () => new Promise<void>((resolve) => setTimeout(resolve, 0)),
};

const cache = new Map<string, Conversation>();
let io = defaultIo;

// The page's handler of failed saves (the toast), set once by the frame.
export function setSaveFailedHandler(handler: (error: string) => void): void {
  io = { ...io, saveFailed: handler };
}

export function conversationFor(key: string): Conversation {
  let conversation = cache.get(key);
  if (!conversation) {
    const { newest, drawn, pause } = io;
    conversation = new Conversation(key, {
      get: (k) => io.get(k),
      put: (k, m) => io.put(k, m),
      saveFailed: (e) => io.saveFailed(e),
      newest,
      drawn,
      pause,
    });
    cache.set(key, conversation);
  }
  return conversation;
}

export function cachedConversation(key: string): Conversation | undefined {
  return cache.get(key);
}

export function forgetConversation(key: string): void {
  cache.delete(key);
}

// Fresh ids and times for messages.
export function newId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export const nowIso = () => new Date().toISOString();

export interface TurnRequest {
  agent: string; // the answering agent
  label: string; // its label, for the offline text
  own: string; // the view's own agent
  user: PageMessage; // the person's new message, with its id
  thread?: string;
  turnId: string;
}

export interface TurnDeps {
  post: (agent: string, messages: PageMessage[], turnId: string) => Promise<api.TurnAnswer>;
  setupText: (code: SetupCode, label: string) => string;
  stopAsked: () => boolean;
  now?: () => string;
  newId?: () => string;
  clock?: () => number;
  track?: (name: string, properties?: Record<string, unknown>) => void;
}

export type TurnOutcome =
  | { kind: "answered"; openedThread?: string }
  | { kind: "setup"; code: SetupCode }
  | { kind: "stopped" }
  | { kind: "failed"; error: string };

const countUsers = (messages: PageMessage[]) => messages.filter((m) => m.role === "user").length;

// One chat turn of `conversation`: the person's message goes in at once, the reply (or the setup message)
// is added when the backend answers, and any other failure takes the person's message out again. Every
// change applies to the conversation's current state, which is also right after its view was replaced.
export async function runTurn(conversation: Conversation, request: TurnRequest, deps: TurnDeps): Promise<TurnOutcome> {
  const now = deps.now ?? nowIso;
  const makeId = deps.newId ?? newId;
  const clock = deps.clock ?? (() => performance.now());
  const report = deps.track ?? track;
  const before = conversation.state;
  if (!before) return { kind: "failed", error: "The conversation is not loaded." };
  const { agent, user, thread } = request;
  conversation.beginTurn();
  try {
    conversation.update((s) => ({ messages: [...s.messages, user], stopped: false, trimmed: 0, images: s.images }));
    const takeBack = () =>
      conversation.update((s) => ({
        ...s,
        messages: s.messages.filter((m) => m !== user && m.id !== user.id),
        stopped: before.stopped,
        trimmed: before.trimmed,
        assumedWindow: before.assumedWindow,
      }));
    // The agent is sent the whole transcript: a turn started while the older messages load waits for them.
    if (conversation.get().partial && !(await conversation.whole())) {
      takeBack();
      return { kind: "failed", error: conversation.get().loadError ?? "The conversation is not loaded." };
    }
    const sent = conversation.state?.messages ?? [];
    const turn = countUsers(sent);
    report("Chat Message Sent", { turn });
    const started = clock();
    const duration = () => Math.round(clock() - started);
    let answer: api.TurnAnswer;
    try {
      answer = await deps.post(agent, messagesForAgent(sent, agent, request.own), request.turnId);
    } catch (error) {
      if (error instanceof SetupError) {
        const setup: PageMessage = {
          role: "assistant",
          content: deps.setupText(error.code, request.label),
          tool_calls: [],
          needs_setup: error.code,
          agent,
          ts: now(),
          id: makeId(),
        };
        if (thread !== undefined) setup.thread_of = thread;
        conversation.update((s) => ({ ...s, messages: [...s.messages, setup], stopped: false }));
        report("Chat Setup Needed", { reason: error.code });
        return { kind: "setup", code: error.code };
      }
      takeBack();
      if (deps.stopAsked()) {
        report("Chat Turn Stopped", { turn, duration_ms: duration() });
        return { kind: "stopped" };
      }
      report("Chat Turn Failed", { turn, status: statusOfError(error), duration_ms: duration() });
      return { kind: "failed", error: errorText(error) };
    }
    const reply = answer.messages ?? [];
    const placed = placeReply(reply, agent, user, thread, now, makeId);
    conversation.update((s) => ({
      messages: [
        ...s.messages.map((m) => (m === user || (user.id && m.id === user.id) ? withReactions(m, placed.reactions, agent) : m)),
        ...placed.messages,
      ],
      stopped: answer.stopped === "tool_limit",
      trimmed: answer.trimmed ?? 0,
      images: mergeImages(s.images, answer.images),
      ...(answer.assumed_window ? { assumedWindow: answer.assumed_window } : {}),
    }));
    report("Chat Turn Completed", {
      turn,
      tool_calls: reply.filter((m) => m.role === "tool").length,
      tool_errors: reply.filter((m) => m.role === "tool" && m.is_error === true).length,
      stopped: answer.stopped ?? "",
      duration_ms: duration(),
    });
    return { kind: "answered", openedThread: placed.openedThread };
  } finally {
    conversation.endTurn();
  }
}

function withReactions(m: PageMessage, emojis: string[], by: string): PageMessage {
  if (emojis.length === 0) return m;
  const reactions = [...(m.reactions ?? [])];
  for (const emoji of emojis) {
    if (!reactions.some((r) => r.emoji === emoji && r.by === by)) reactions.push({ emoji, by });
  }
  return { ...m, reactions };
}
