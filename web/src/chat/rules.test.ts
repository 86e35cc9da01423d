import { describe, expect, it, vi } from "vitest";
import { mentionCandidates, mentionedAgent, mentionWithoutRequest, partialMention, pickMention } from "./mentions";
import { dayLabel, timeOfDay } from "../i18n/dates";
import { authorRuns, daySeparators, keptItems, runItems } from "./runs";
import {
  anchorOf,
  chipsOf,
  kReactionEmojis,
  nextEmoji,
  questionsAsText,
  replyCount,
  threadAgent,
  toggleReaction,
  withoutReactionCalls,
} from "./threads";
import type { PageMessage } from "./transcript";

const agents = [{ name: "quorvia" }, { name: "travel" }, { name: "tracker" }, { name: "ann" }];
const a = (content: string, agent?: string, extra: Partial<PageMessage> = {}): PageMessage => ({
  role: "assistant",
  content,
  agent,
  ...extra,
});
const u = (content: string, extra: Partial<PageMessage> = {}): PageMessage => ({ role: "user", content, ...extra });

describe("mentions", () => {
  it("find who answers, refuse a bare mention, and complete a partial name", () => {
    const answering: [string, string | undefined][] = [
      ["hello", undefined],
      ["@nobody then @ANN please", "ann"],
      ["mail@ann.com", undefined],
      ["hi @quorvia", "quorvia"],
    ];
    for (const [text, want] of answering) expect(mentionedAgent(text, agents), text).toBe(want);
    const bare: [string, string | undefined][] = [
      ["@Quorvia", "quorvia"],
      ["  @ann  \n ", "ann"],
      ["@ann do it", undefined],
      ["@stranger", undefined],
    ];
    for (const [text, want] of bare) expect(mentionWithoutRequest(text, agents), text).toBe(want);
    expect(partialMention("ask @tr")).toBe("tr");
    expect(partialMention("mail@tr")).toBeUndefined();
    expect(partialMention("@")).toBe("");
    expect(mentionCandidates("TR", agents).map((x) => x.name)).toEqual(["travel", "tracker"]);
    expect(pickMention("ask @tr", "travel")).toBe("ask @travel ");
  });
});

describe("author runs and days", () => {
  it("keep the items of runs a change did not touch, and only those", () => {
    const now = new Date("2026-03-02T12:00:00Z");
    const items = (messages: PageMessage[]) => runItems(messages, messages, "quorvia", now, "en");
    const hi = u("hi", { id: "u1", ts: "2026-03-02T09:00:00Z" });
    const answer = a("hello", "quorvia", { id: "a1", ts: "2026-03-02T09:00:01Z" });
    const next = u("more", { id: "u2", ts: "2026-03-02T09:01:00Z" });
    const before = items([hi, answer]);

    // A message added: the earlier runs keep their items.
    const added = keptItems(before, items([hi, answer, next]));
    expect(added[0]).toBe(before[0]);
    expect(added[1]).toBe(before[1]);
    expect(added[2].run.messages).toEqual([next]);

    // A second message of the same agent, a reaction on a run, a reply in its thread: that run's item is new.
    const more = a("also", "quorvia", { id: "a2", ts: "2026-03-02T09:00:02Z" });
    const reacted = { ...hi, reactions: [{ emoji: "👍", by: "you" }] };
    const reply = u("in thread", { id: "t1", thread_of: "a1" });
    const changes: [string, PageMessage[], PageMessage[], number][] = [
      ["a message joins the run", [hi, answer, more], [hi, answer, more], 1],
      ["a reaction", [reacted, answer], [reacted, answer], 0],
      ["a reply", [hi, answer], [hi, answer, reply], 1],
    ];
    for (const [what, shown, all, changed] of changes) {
      const after = keptItems(before, runItems(shown, all, "quorvia", now, "en"));
      after.forEach((item, i) => expect(item === before[i], `${what}, run ${i}`).toBe(i !== changed));
    }
    expect(keptItems([], before)).toBe(before);
  });

  it("group one agent's messages and keep each of the person's messages apart", () => {
    const runs = authorRuns([a("1", "ann"), a("2", "ann"), a("3", "ann"), a("4", "bob"), u("x"), u("y"), a("5")], "quorvia");
    expect(runs.map((r) => [r.author, r.agent, r.messages.length])).toEqual([
      ["agent", "ann", 3],
      ["agent", "bob", 1],
      ["you", undefined, 1],
      ["you", undefined, 1],
      ["agent", "quorvia", 1],
    ]);
  });

  it("give a message stamped over a minute after its agent's last one a run and a time of its own", () => {
    const at = (minute: number, second = 0) => new Date(Date.UTC(2026, 11, 17, 9, minute, second)).toISOString();
    const turn = at(0);
    const reminder = at(7);
    const runs = authorRuns(
      [
        a("answer", "quorvia", { ts: turn }),
        a("more of the turn", "quorvia", { ts: at(0, 50) }),
        a("no time"),
        a("@Camille ⏰ Reminder: call the bank", undefined, { ts: reminder }),
        a("@Camille ⏰ Reminder: buy bread", undefined, { ts: reminder }),
      ],
      "quorvia",
    );
    expect(runs.map((r) => [r.messages.length, r.ts])).toEqual([
      [3, turn],
      [2, reminder],
    ]);
  });

  it("label days as Yesterday, Today, or a date with the year when it is not this year", () => {
    const now = new Date(2026, 11, 14, 0, 30);
    const at = (...p: [number, number, number, number]) => new Date(...p).toISOString();
    const runs = authorRuns(
      [
        u("old", { ts: at(2025, 5, 2, 10) }),
        u("late", { ts: at(2026, 11, 13, 23) }),
        u("midnight", { ts: at(2026, 11, 14, 0) }),
        u("again", { ts: at(2026, 11, 14, 0) }),
      ],
      "quorvia",
    );
    const labels = daySeparators(runs, now, "en");
    expect(labels.slice(1)).toEqual(["yesterday", "today", undefined]);
    expect(labels[0]).toBe("Monday, June 2, 2025");
  });

  it("label a day again when the runs go back to it, and pass over runs without a time", () => {
    const now = new Date(2026, 11, 14, 12);
    const at = (day: number, hour: number) => new Date(2026, 11, day, hour).toISOString();
    const times = [at(12, 9), at(12, 23), undefined, "not a time", at(13, 0), at(12, 10), at(12, 11), at(14, 8)];
    const labels = daySeparators(
      authorRuns(
        times.map((ts) => u("x", { ts })),
        "quorvia",
      ),
      now,
      "en",
    );
    expect(labels).toEqual([
      "Saturday, December 12",
      undefined,
      undefined,
      undefined,
      "yesterday",
      "Saturday, December 12",
      undefined,
      "today",
    ]);
  });
  it("write times and days exactly as the engine's formatters do, the page's languages without one", () => {
    const made = vi.spyOn(Intl, "DateTimeFormat");
    const minutes = Array.from({ length: 24 * 60 }, (_, m) => new Date(2026, 10, 2, 0, m));
    const days = Array.from({ length: 2 * 366 }, (_, d) => new Date(2025, 0, 1 + d, 12));
    const wrote = {
      times: Object.fromEntries(["en", "fr", "ja", "zh-CN", "zh-TW"].map((l) => [l, minutes.map((d) => timeOfDay(d, l))])),
      days: days.map((d) => dayLabel(d, "en", false)),
      daysWithYear: days.map((d) => dayLabel(d, "en", true)),
    };
    expect(made).not.toHaveBeenCalled();
    made.mockRestore();
    for (const [language, texts] of Object.entries(wrote.times)) {
      const format = new Intl.DateTimeFormat(language, { hour: "numeric", minute: "2-digit" });
      expect(texts, language).toEqual(minutes.map((d) => format.format(d)));
    }
    const day = new Intl.DateTimeFormat("en", { weekday: "long", month: "long", day: "numeric" });
    const dayYear = new Intl.DateTimeFormat("en", { weekday: "long", month: "long", day: "numeric", year: "numeric" });
    expect(wrote.days).toEqual(days.map((d) => day.format(d)));
    expect(wrote.daysWithYear).toEqual(days.map((d) => dayYear.format(d)));
    // Other languages' days, and languages the page does not have, go through a formatter.
    const monday = new Date(2026, 10, 2, 9, 5);
    expect(dayLabel(monday, "fr", false)).toBe(
      new Intl.DateTimeFormat("fr", { weekday: "long", month: "long", day: "numeric" }).format(monday),
    );
    expect(timeOfDay(monday, "de")).toBe(new Intl.DateTimeFormat("de", { hour: "numeric", minute: "2-digit" }).format(monday));
  });
});

describe("threads and reactions", () => {
  it("anchor a run on its last text and count replies without tool messages", () => {
    const first = a("text", "ann", { id: "r" });
    expect(anchorOf([first, a("", "ann")])).toBe(first);
    expect(anchorOf([a("", "ann", { id: "only" })]).id).toBe("only");
    const messages = [
      first,
      u("q", { thread_of: "r" }),
      a("", "ann", { thread_of: "r", tool_calls: [{ id: "c1", name: "ask_in_thread", arguments: { question: "Which day?" } }] }),
      { role: "tool", content: "ok", tool_call_id: "c1", is_error: false, thread_of: "r" } as PageMessage,
      a("  ", "ann", { thread_of: "r" }),
    ];
    expect(replyCount("r", messages)).toBe(2);
    const shown = questionsAsText(messages.slice(1), messages, "Ann Lee");
    expect(shown.map((m) => [m.role, m.content])).toEqual([
      ["user", "q"],
      ["assistant", "**@Ann Lee** Which day?"],
      ["assistant", "  "],
    ]);
  });

  it("send a thread reply to the root's agent, else the thread's last agent, else nobody", () => {
    expect(threadAgent(a("x", "ann"), [], "quorvia")).toBe("ann");
    expect(threadAgent(a("x"), [], "quorvia")).toBe("quorvia");
    expect(threadAgent(u("x"), [u("y"), a("z", "bob"), u("w")], "quorvia")).toBe("bob");
    expect(threadAgent(u("x"), [u("y")], "quorvia")).toBeUndefined();
  });

  it("hide reaction traces and toggle the person's own reactions", () => {
    const reply = [
      a("", "ann", { tool_calls: [{ id: "c", name: "react_to_message" }] }),
      { role: "tool", content: "ok", tool_call_id: "c", name: "react_to_message" } as PageMessage,
      a("kept", "ann", {
        tool_calls: [
          { id: "d", name: "react_to_message" },
          { id: "e", name: "other" },
        ],
      }),
    ];
    const shown = withoutReactionCalls(reply);
    expect(shown.map((m) => [m.content, m.tool_calls?.map((c) => c.id)])).toEqual([["kept", ["e"]]]);

    const target = u("hi", { id: "m", reactions: [{ emoji: "👍", by: "ann" }] });
    let messages = toggleReaction([target], { ...target }, "👍", "you");
    expect(chipsOf(messages[0].reactions)).toEqual([{ emoji: "👍", count: 2, mine: true, agents: ["ann"] }]);
    messages = toggleReaction(messages, messages[0], "👍", "you");
    messages = toggleReaction(messages, messages[0], "👍", "you");
    messages = toggleReaction(messages, messages[0], "👍", "you");
    expect(chipsOf(messages[0].reactions)).toEqual([{ emoji: "👍", count: 1, mine: false, agents: ["ann"] }]);
  });

  it.each([
    ["ArrowRight", 7, 8],
    ["ArrowRight", 15, 0],
    ["ArrowLeft", 0, 15],
    ["ArrowDown", 3, 11],
    ["ArrowDown", 11, 11],
    ["ArrowUp", 11, 3],
    ["ArrowUp", 3, 3],
    ["Home", 9, 0],
    ["End", 2, 15],
    ["Enter", 2, undefined],
  ])("the reaction picker's %s from %i goes to %s", (key, at, want) => {
    expect(nextEmoji(key as string, at as number, kReactionEmojis.length)).toBe(want);
  });
});
