import { describe, expect, it } from "vitest";
import { mergeImages, messagesForAgent, placeReply, type PageMessage } from "./transcript";

describe("what each agent is sent", () => {
  it("quotes other agents, drops their tool steps, and marks thread replies", () => {
    const root = "Here is a very long answer   with\nbreaks " + "x".repeat(100);
    const messages: PageMessage[] = [
      { role: "user", content: "@ann hi", id: "u1" },
      { role: "assistant", content: "Hello from Ann", id: "a1", agent: "ann", tool_calls: [{ id: "c1", name: "t" }] },
      { role: "tool", content: "{}", tool_call_id: "c1", agent: "ann" },
      { role: "assistant", content: "  ", agent: "ann" },
      { role: "assistant", content: root, id: "a2", agent: "bob" },
      { role: "assistant", content: "Built-in answer", id: "a3" },
      { role: "user", content: "more please", id: "u2", thread_of: "a2" },
      { role: "user", content: "and you?", id: "u3", thread_of: "a1" },
    ];
    const toBob = messagesForAgent(messages, "bob", "quorvia");
    expect(toBob.map((m) => [m.role, m.content])).toEqual([
      ["user", "@ann hi"],
      ["user", "(@ann said) Hello from Ann"],
      ["assistant", root],
      ["user", "(@quorvia said) Built-in answer"],
      ["user", `(Replying in the thread of your message “Here is a very long answer with breaks ${"x".repeat(41)}…”) more please`],
      ["user", "(Replying in the thread of the message “Hello from Ann”) and you?"],
    ]);
    const toAnn = messagesForAgent(messages, "ann", "quorvia");
    expect(toAnn.filter((m) => m.role === "tool")).toHaveLength(1);
    expect(toAnn.filter((m) => m.role === "assistant")).toHaveLength(2);
  });
});

describe("placing a reply", () => {
  let n = 0;
  const newId = () => `id${++n}`;
  const now = () => "2026-12-14T07:00:00.000Z";
  const user: PageMessage = { role: "user", content: "hi", id: "u1" };

  it("moves the reply into the person's thread from a successful ask_in_thread on", () => {
    const reply: PageMessage[] = [
      { role: "assistant", content: "one", tool_calls: [] },
      {
        role: "assistant",
        content: "",
        tool_calls: [
          { id: "c1", name: "ask_in_thread" },
          { id: "c2", name: "react_to_message", arguments: { emoji: "👍" } },
        ],
      },
      { role: "tool", content: "ok", tool_call_id: "c1", is_error: false },
      { role: "tool", content: "ok", tool_call_id: "c2", is_error: false },
      { role: "assistant", content: "done", ts: "2020-01-01T00:00:00Z" },
    ];
    const placed = placeReply(reply, "ann", user, undefined, now, newId);
    expect(placed.openedThread).toBe("u1");
    expect(placed.messages.map((m) => m.thread_of)).toEqual([undefined, "u1", "u1", "u1", "u1"]);
    expect(placed.messages.every((m) => m.agent === "ann" && m.id)).toBe(true);
    expect(placed.messages.map((m) => m.ts)).toEqual([now(), now(), now(), now(), "2020-01-01T00:00:00Z"]);
    expect(placed.reactions).toEqual(["👍"]);
  });

  it("leaves the main transcript alone when ask_in_thread failed, and keeps a thread reply in its thread", () => {
    const failed: PageMessage[] = [
      {
        role: "assistant",
        content: "",
        tool_calls: [
          { id: "c1", name: "ask_in_thread" },
          { id: "c2", name: "react_to_message", arguments: { emoji: "" } },
        ],
      },
      { role: "tool", content: "no", tool_call_id: "c1", is_error: true },
      { role: "tool", content: "ok", tool_call_id: "c2", is_error: false },
    ];
    const placed = placeReply(failed, "ann", user, undefined, now, newId);
    expect(placed.openedThread).toBeUndefined();
    expect(placed.messages.some((m) => m.thread_of)).toBe(false);
    expect(placed.reactions).toEqual([]);
    const inThread = placeReply([{ role: "assistant", content: "x" }], "ann", user, "root", now, newId);
    expect(inThread.messages[0].thread_of).toBe("root");
  });
});

describe("tool images", () => {
  it("keep the last 20 tool-call ids, an old id keeping its place", () => {
    const img = (d: string) => [{ media_type: "image/png", data: d }];
    const kept = { a: img("1"), b: img("2") };
    expect(mergeImages(kept, undefined)).toBe(kept);
    expect(mergeImages(kept, {})).toBe(kept);
    expect(Object.keys(mergeImages(kept, { c: img("3"), a: img("new") }))).toEqual(["a", "b", "c"]);
    expect(mergeImages(kept, { a: img("new") }).a).toEqual(img("new"));
    const many = Object.fromEntries(Array.from({ length: 25 }, (_, i) => [`t${i}`, img(String(i))]));
    const merged = mergeImages({}, many);
    expect(Object.keys(merged)).toEqual(Array.from({ length: 20 }, (_, i) => `t${i + 5}`));
  });
});
