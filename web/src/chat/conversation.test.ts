import { describe, expect, it, vi } from "vitest";
import { HttpError, SetupError } from "../api/client";
import type { TurnAnswer } from "../api/home";
import { Conversation, runTurn, type TranscriptState, type TurnDeps } from "./conversation";
import type { PageMessage } from "./transcript";

// A deferred promise, resolved or rejected by the test.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

function harness(stored: PageMessage[] = []) {
  const puts: PageMessage[][] = [];
  const gets: ReturnType<typeof deferred<PageMessage[]>>[] = [];
  const putWaits: ReturnType<typeof deferred<unknown>>[] = [];
  let holdPuts = false;
  const failures: string[] = [];
  const conversation = new Conversation("chat", {
    get: () => {
      const d = deferred<PageMessage[]>();
      gets.push(d);
      return d.promise;
    },
    put: (_key, messages) => {
      puts.push(messages);
      if (!holdPuts) return Promise.resolve();
      const d = deferred<unknown>();
      putWaits.push(d);
      return d.promise;
    },
    saveFailed: (e) => failures.push(e),
  });
  const load = async () => {
    conversation.attach();
    gets.shift()?.resolve(stored);
    await tick();
  };
  return { conversation, puts, gets, putWaits, failures, load, hold: (on: boolean) => (holdPuts = on) };
}

const user = (content: string, id = "u1"): PageMessage => ({ role: "user", content, id, ts: "t0" });

function turnDeps(post: TurnDeps["post"], stopAsked = () => false) {
  const events: [string, Record<string, unknown> | undefined][] = [];
  let n = 0;
  let clock = 0;
  const deps: TurnDeps = {
    post,
    setupText: (code, label) => `${code}:${label}`,
    stopAsked,
    now: () => "t1",
    newId: () => `n${++n}`,
    clock: () => (clock += 10),
    track: (name, props) => events.push([name, props]),
  };
  return { deps, events };
}

describe("loading, saving and the focus refresh", () => {
  it("saves every change once, and reports a failed save without undoing it", async () => {
    const h = harness([user("old", "o1")]);
    await h.load();
    expect(h.puts).toEqual([]);
    h.conversation.update((s) => ({ ...s, messages: [...s.messages, user("new", "n1")] }));
    h.conversation.update((s) => s);
    expect(h.puts.map((p) => p.length)).toEqual([2]);
    await tick();
    h.hold(true);
    h.conversation.update((s) => ({ ...s, messages: [] }));
    h.putWaits[0].reject(new Error("HTTP 500: disk full"));
    await tick();
    expect(h.failures).toEqual(["HTTP 500: disk full"]);
    expect(h.conversation.state?.messages).toEqual([]);
  });

  it("skips the refresh while a save is in flight and drops an answer that a change overtook", async () => {
    const h = harness([user("a", "a")]);
    await h.load();
    h.hold(true);
    h.conversation.update((s) => ({ ...s, messages: [...s.messages, user("b", "b")] }));
    await h.conversation.refresh();
    expect(h.gets).toHaveLength(0);
    h.putWaits[0].resolve(undefined);
    await tick();

    // The GET leaves before a change and answers after it: the change stays.
    const refreshed = h.conversation.refresh();
    h.conversation.update((s) => ({ ...s, messages: [...s.messages, user("c", "c")] }));
    h.gets[0].resolve([user("a", "a")]);
    await refreshed;
    expect(h.conversation.state?.messages.map((m) => m.id)).toEqual(["a", "b", "c"]);

    h.putWaits[1].resolve(undefined);
    await tick();
    const again = h.conversation.refresh();
    h.gets[1].resolve([user("elsewhere", "x")]);
    await again;
    expect(h.conversation.state?.messages.map((m) => m.id)).toEqual(["x"]);
  });

  it("keeps one save in flight and sends the latest list after it, so the newest list is stored", async () => {
    // A store that applies each PUT when it completes, and completes the PUTs in flight in a shuffled order.
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    let stored: PageMessage[] = [];
    const inFlight: (() => void)[] = [];
    const drain = async () => {
      while (inFlight.length > 0) {
        inFlight.splice(Math.floor(random() * inFlight.length), 1)[0]();
        await tick();
      }
    };
    const react = (emoji: string) => (s: TranscriptState) => ({
      ...s,
      messages: s.messages.map((m, i) => (i === 0 ? { ...m, reactions: [...(m.reactions ?? []), { emoji, by: "you" }] } : m)),
    });
    const reply: PageMessage = { role: "assistant", content: "reply", tool_calls: [] };
    const reminder: PageMessage = { role: "assistant", content: "⏰ Reminder: tea", tool_calls: [] };
    const cases: [string, (c: Conversation) => void][] = [
      ["a reply then a reminder", (c) => (c.update((s) => ({ ...s, messages: [...s.messages, reply] })), c.take([reminder]))],
      ["two quick reactions", (c) => (c.update(react("👍")), c.update(react("🎉")))],
    ];
    for (const [name, change] of cases) {
      let lost = 0;
      for (let round = 0; round < 100; round++) {
        stored = [user("hi", "h")];
        const conversation = new Conversation("chat", {
          get: async () => stored,
          put: (_key, messages) => new Promise((resolve) => inFlight.push(() => resolve((stored = messages)))),
          saveFailed: () => undefined,
        });
        await conversation.load();
        change(conversation);
        await drain();
        if (JSON.stringify(stored) !== JSON.stringify(conversation.state?.messages)) lost++;
      }
      expect(lost, name).toBe(0);
    }
  });

  it("shows a load failure as its text", async () => {
    const h = harness();
    h.conversation.attach();
    h.gets[0].reject(new Error("HTTP 503: HTTP 503"));
    await tick();
    expect(h.conversation.get()).toEqual({ loadError: "HTTP 503: HTTP 503" });
  });

  it("asks once ahead of the view; an early failure is shown only to a view that waited for it", async () => {
    const messages = [user("hi")];
    // Answered before the view attaches: the view starts from it without asking again.
    const early = harness();
    early.conversation.preload();
    early.conversation.preload();
    early.gets[0].resolve(messages);
    await tick();
    early.conversation.attach();
    expect(early.gets).toHaveLength(1);
    expect(early.conversation.state?.messages).toBe(messages);

    // Failed before any view: nothing shown, and the view asks again.
    const unseen = harness();
    unseen.conversation.preload();
    unseen.gets[0].reject(new Error("HTTP 401"));
    await tick();
    expect(unseen.conversation.get()).toEqual({});
    unseen.conversation.attach();
    expect(unseen.gets).toHaveLength(2);

    // Failed while a view waited on it: the view shows the failure rather than waiting for ever.
    const waited = harness();
    waited.conversation.preload();
    waited.conversation.attach();
    expect(waited.gets).toHaveLength(1);
    waited.gets[0].reject(new Error("HTTP 503"));
    await tick();
    expect(waited.conversation.get()).toEqual({ loadError: "HTTP 503" });
  });
});

describe("a turn", () => {
  const request = (content: string, thread?: string) => ({
    agent: "ann",
    label: "Ann",
    own: "quorvia",
    user: { ...user(content), ...(thread ? { thread_of: thread } : {}) },
    thread,
    turnId: "turn-1",
  });

  it("adds the reply with the agent's reactions, merges images and reports the turn", async () => {
    const h = harness([{ role: "assistant", content: "earlier", id: "e1" }]);
    await h.load();
    const sent: PageMessage[][] = [];
    const answer: TurnAnswer = {
      messages: [
        { role: "assistant", content: "", tool_calls: [{ id: "c1", name: "react_to_message", arguments: { emoji: "🎉" } }] },
        { role: "tool", content: "ok", tool_call_id: "c1", name: "react_to_message", is_error: false },
        { role: "assistant", content: "**Hello**" },
      ],
      stopped: "tool_limit",
      trimmed: 2,
      images: { c1: [{ media_type: "image/png", data: "AA==" }] },
    };
    const { deps, events } = turnDeps(async (_agent, messages) => (sent.push(messages), answer));
    const outcome = await runTurn(h.conversation, request("@ann hi"), deps);
    expect(outcome).toEqual({ kind: "answered", openedThread: undefined });
    expect(sent[0].map((m) => m.content)).toEqual(["(@quorvia said) earlier", "@ann hi"]);
    const state = h.conversation.state!;
    expect(state.messages.map((m) => [m.role, m.agent, m.id])).toEqual([
      ["assistant", undefined, "e1"],
      ["user", undefined, "u1"],
      ["assistant", "ann", "n1"],
      ["tool", "ann", "n2"],
      ["assistant", "ann", "n3"],
    ]);
    expect(state.messages[1].reactions).toEqual([{ emoji: "🎉", by: "ann" }]);
    expect([state.stopped, state.trimmed, Object.keys(state.images)]).toEqual([true, 2, ["c1"]]);
    // Saved once with the person's message, once with the reply.
    expect(h.puts.map((p) => p.length)).toEqual([2, 5]);
    expect(events.map((e) => e[0])).toEqual(["Chat Message Sent", "Chat Turn Completed"]);
    expect(events[1][1]).toEqual({ turn: 1, tool_calls: 1, tool_errors: 0, stopped: "tool_limit", duration_ms: 10 });
  });

  it("notes a window assumed for a local server until the next turn", async () => {
    const h = harness([]);
    await h.load();
    const answers: TurnAnswer[] = [
      { messages: [{ role: "assistant", content: "one" }], trimmed: 0, assumed_window: 8192 },
      { messages: [{ role: "assistant", content: "two" }], trimmed: 0 },
    ];
    const { deps } = turnDeps(async () => answers.shift()!);
    await runTurn(h.conversation, request("@ann one"), deps);
    expect(h.conversation.state!.assumedWindow).toBe(8192);
    await runTurn(h.conversation, request("@ann two"), deps);
    expect(h.conversation.state!.assumedWindow).toBeUndefined();
  });

  it("keeps the message on a setup refusal, and takes it out on other failures", async () => {
    const cases = [
      {
        error: new SetupError("offline", "agent_offline"),
        want: { kind: "setup", code: "agent_offline" },
        left: 2,
        event: "Chat Setup Needed",
      },
      { error: new Error("HTTP 500: boom"), want: { kind: "failed", error: "HTTP 500: boom" }, left: 0, event: "Chat Turn Failed" },
      { error: new Error("Stopped."), stop: true, want: { kind: "stopped" }, left: 0, event: "Chat Turn Stopped" },
    ];
    for (const c of cases) {
      const h = harness();
      await h.load();
      const { deps, events } = turnDeps(
        () => Promise.reject(c.error),
        () => c.stop === true,
      );
      expect(await runTurn(h.conversation, request("@ann hi", "root"), deps), c.event).toEqual(c.want);
      const messages = h.conversation.state!.messages;
      expect(messages, c.event).toHaveLength(c.left);
      expect(events.at(-1)?.[0]).toBe(c.event);
      expect(h.puts.at(-1)).toBe(messages);
      if (c.left > 0) {
        expect(messages[1]).toMatchObject({
          role: "assistant",
          needs_setup: "agent_offline",
          content: "agent_offline:Ann",
          agent: "ann",
          thread_of: "root",
          tool_calls: [],
        });
      }
    }
    const h = harness();
    await h.load();
    const { deps, events } = turnDeps(() => Promise.reject(new HttpError("boom", 500)));
    await runTurn(h.conversation, request("x"), deps);
    expect(events.at(-1)?.[1]).toMatchObject({ status: 500 });
  });

  it("lands in its conversation after the view left, and reminders wait for it", async () => {
    const h = harness();
    const detach = h.conversation.attach();
    h.gets[0].resolve([]);
    await tick();
    const answer = deferred<TurnAnswer>();
    const { deps } = turnDeps(() => answer.promise);
    const running = runTurn(h.conversation, request("@ann hi"), deps);
    detach();
    h.conversation.take([{ role: "assistant", content: "⏰ Reminder: tea", tool_calls: [], ts: "t2" }]);
    expect(h.conversation.state!.messages).toHaveLength(1);
    answer.resolve({ messages: [{ role: "assistant", content: "late" }] });
    await running;
    expect(h.conversation.state!.messages.map((m) => m.content)).toEqual(["@ann hi", "late", "⏰ Reminder: tea"]);
    expect(h.puts.at(-1)?.map((m) => m.content)).toEqual(["@ann hi", "late", "⏰ Reminder: tea"]);
  });
});

describe("a long conversation, newest messages first", () => {
  const stored = Array.from({ length: 6 }, (_, i) => user(`m${i}`, `m${i}`));
  const ids = (messages: PageMessage[] | undefined) => messages?.map((m) => m.id);

  // A conversation whose newest read and drawing are held by the test; the whole list is read through `get`.
  function tailHarness() {
    const h = harness();
    const newest = deferred<{ messages: PageMessage[]; total: number }>();
    const drawn = deferred<void>();
    const asked: number[] = [];
    const conversation = new Conversation("chat", {
      get: () => {
        const d = deferred<PageMessage[]>();
        h.gets.push(d);
        return d.promise;
      },
      put: async (_key, messages) => h.puts.push(messages),
      saveFailed: (e) => h.failures.push(e),
      newest: (_key, count) => (asked.push(count), newest.promise),
      drawn: () => drawn.promise,
    });
    const showNewest = async () => {
      conversation.attach();
      newest.resolve({ messages: stored.slice(-2), total: stored.length });
      await tick();
    };
    return { ...h, conversation, asked, drawn, showNewest };
  }

  it("shows the newest messages, asks for the whole list once they are drawn, and saves nothing meanwhile", async () => {
    const h = tailHarness();
    await h.showNewest();
    expect(h.asked).toEqual([200]);
    expect(h.conversation.get()).toMatchObject({ partial: true });
    expect(ids(h.conversation.state?.messages)).toEqual(["m4", "m5"]);
    expect(h.gets).toHaveLength(0); // not before the drawing
    await h.conversation.refresh(); // no focus refresh of a part
    h.drawn.resolve();
    await tick();
    expect(h.gets).toHaveLength(1);
    h.gets[0].resolve(stored);
    await tick();
    expect(h.conversation.get().partial).toBeUndefined();
    expect(ids(h.conversation.state?.messages)).toEqual(ids(stored));
    expect(h.puts).toEqual([]); // nothing changed
  });

  it("makes the changes of the meantime again on the whole list: nothing lost, nothing twice", async () => {
    const h = tailHarness();
    await h.showNewest();
    const reaction = { emoji: "👍", by: "you" };
    h.conversation.update((s) => ({ ...s, messages: s.messages.map((m) => (m.id === "m4" ? { ...m, reactions: [reaction] } : m)) }));
    h.conversation.take([{ role: "assistant", content: "⏰ Reminder: tea", tool_calls: [], id: "r1" }]);
    expect(ids(h.conversation.state?.messages)).toEqual(["m4", "m5"]); // the reminder waits for the whole list
    expect(h.puts).toEqual([]);
    h.drawn.resolve();
    await tick();
    h.gets[0].resolve(stored);
    await tick();
    const messages = h.conversation.state?.messages;
    expect(ids(messages)).toEqual([...ids(stored)!, "r1"]);
    expect(messages?.find((m) => m.id === "m4")?.reactions).toEqual([reaction]);
    expect(h.puts.at(-1)).toBe(messages);
  });

  it("sends a turn started meanwhile with the whole transcript, once it is in", async () => {
    const h = tailHarness();
    await h.showNewest();
    const sent: PageMessage[][] = [];
    const { deps } = turnDeps(async (_agent, messages) => (sent.push(messages), { messages: [{ role: "assistant", content: "done" }] }));
    const running = runTurn(h.conversation, { agent: "quorvia", label: "Q", own: "quorvia", user: user("new", "u9"), turnId: "t" }, deps);
    await tick();
    expect(ids(h.conversation.state?.messages)).toEqual(["m4", "m5", "u9"]); // shown at once
    expect(sent).toEqual([]);
    h.drawn.resolve();
    await tick();
    h.gets[0].resolve(stored);
    expect(await running).toEqual({ kind: "answered", openedThread: undefined });
    expect(ids(sent[0])).toEqual([...ids(stored)!, "u9"]);
    expect(ids(h.conversation.state?.messages)).toEqual([...ids(stored)!, "u9", "n1"]);
    expect(ids(h.puts.at(-1))).toEqual([...ids(stored)!, "u9", "n1"]);
  });

  it("shows a failed read of the whole list as the load's failure, and a waiting turn fails unsent", async () => {
    const h = tailHarness();
    await h.showNewest();
    const post = vi.fn();
    const running = runTurn(
      h.conversation,
      { agent: "quorvia", label: "Q", own: "quorvia", user: user("new", "u9"), turnId: "t" },
      turnDeps(post).deps,
    );
    h.drawn.resolve();
    await tick();
    h.gets[0].reject(new Error("HTTP 503: busy"));
    expect(await running).toEqual({ kind: "failed", error: "HTTP 503: busy" });
    expect(h.conversation.get()).toEqual({ loadError: "HTTP 503: busy" });
    expect(post).not.toHaveBeenCalled();
    expect(h.puts).toEqual([]);
  });

  it("takes a conversation that fits in the first answer as whole", async () => {
    const whole = new Conversation("dm:ann", {
      get: () => Promise.reject(new Error("not asked")),
      put: async () => undefined,
      saveFailed: () => undefined,
      newest: async () => ({ messages: stored, total: stored.length }),
      drawn: () => Promise.resolve(),
    });
    await whole.load();
    expect(whole.get()).toEqual({ state: { messages: stored, stopped: false, trimmed: 0, images: {} } });
    expect(await whole.whole()).toBe(true);
  });
});
