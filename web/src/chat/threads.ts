// Threads and reactions as plain rules over the transcript: what is hidden, where a run anchors, how
// replies are counted and who answers in a thread.
import type { PageMessage, Reaction } from "./transcript";

const kReact = "react_to_message";
const kAsk = "ask_in_thread";
const blank = (text: string | undefined) => (text ?? "").trim() === "";

// Ids of tool calls whose tool message (anywhere in `messages`) succeeded.
function succeededCalls(messages: PageMessage[]): Set<string> {
  const out = new Set<string>();
  for (const m of messages) if (m.role === "tool" && m.tool_call_id && m.is_error === false) out.add(m.tool_call_id);
  return out;
}

// Agents' reactions are transcript traces: their tool messages and calls never show.
export function withoutReactionCalls(messages: PageMessage[]): PageMessage[] {
  const out: PageMessage[] = [];
  for (const m of messages) {
    if (m.role === "tool" && m.name === kReact) continue;
    if (m.role === "assistant" && (m.tool_calls ?? []).some((c) => c.name === kReact)) {
      const calls = (m.tool_calls ?? []).filter((c) => c.name !== kReact);
      if (blank(m.content) && calls.length === 0) continue;
      out.push({ ...m, tool_calls: calls });
      continue;
    }
    out.push(m);
  }
  return out;
}

// In the thread panel an agent's successful question is its text: the call and its tool message go, and
// the question follows the message's own content, addressed to the person.
export function questionsAsText(thread: PageMessage[], all: PageMessage[], person: string): PageMessage[] {
  const ok = succeededCalls(all);
  const asked = new Set<string>();
  const out: PageMessage[] = [];
  for (const m of thread) {
    const questions = m.role === "assistant" ? (m.tool_calls ?? []).filter((c) => c.name === kAsk && ok.has(c.id)) : [];
    if (questions.length === 0) {
      out.push(m);
      continue;
    }
    for (const q of questions) asked.add(q.id);
    const prefix = person === "" ? "" : `**@${person}** `;
    const parts = [m.content.trim()];
    for (const q of questions) {
      const args = typeof q.arguments === "object" && q.arguments !== null ? q.arguments : {};
      const question = args.question === undefined || args.question === null ? "" : String(args.question).trim();
      if (question !== "") parts.push(prefix + question);
    }
    out.push({
      ...m,
      content: parts.filter((p) => p !== "").join("\n\n"),
      tool_calls: (m.tool_calls ?? []).filter((c) => !questions.includes(c)),
    });
  }
  return out.filter((m) => !(m.role === "tool" && m.tool_call_id && asked.has(m.tool_call_id)));
}

// The message a run's thread and reactions hang on: its last assistant message with text, else its first.
export function anchorOf(run: PageMessage[]): PageMessage {
  for (let i = run.length - 1; i >= 0; i--) {
    if (run[i].role === "assistant" && !blank(run[i].content)) return run[i];
  }
  return run[0];
}

export function threadMessages(rootId: string, messages: PageMessage[]): PageMessage[] {
  return messages.filter((m) => m.thread_of === rootId);
}

// Replies that count, by thread root, in one pass over the transcript: the person's, and agents' answers
// with text or with a successful question.
export function replyCounts(messages: PageMessage[]): Map<string, number> {
  const ok = succeededCalls(messages);
  const counts = new Map<string, number>();
  for (const m of messages) {
    if (!m.thread_of) continue;
    const counted =
      m.role === "user" ||
      (m.role === "assistant" && (!blank(m.content) || (m.tool_calls ?? []).some((c) => c.name === kAsk && ok.has(c.id))));
    if (counted) counts.set(m.thread_of, (counts.get(m.thread_of) ?? 0) + 1);
  }
  return counts;
}

export function replyCount(rootId: string, messages: PageMessage[]): number {
  return replyCounts(messages).get(rootId) ?? 0;
}

// Who answers a thread reply without a mention (Hub and topics): the root's agent, else the thread's last
// agent, else nobody.
export function threadAgent(root: PageMessage, thread: PageMessage[], own: string): string | undefined {
  if (root.role !== "user") return root.agent ?? own;
  for (let i = thread.length - 1; i >= 0; i--) {
    if (thread[i].role !== "user") return thread[i].agent ?? own;
  }
  return undefined;
}

const same = (a: PageMessage, b: PageMessage) => a === b || (a.id !== undefined && a.id === b.id);

// The transcript with {emoji, by} taken off `target` when it is there, else added.
export function toggleReaction(messages: PageMessage[], target: PageMessage, emoji: string, by: string): PageMessage[] {
  return messages.map((m) => {
    if (!same(m, target)) return m;
    const reactions = m.reactions ?? [];
    const has = reactions.some((r) => r.emoji === emoji && r.by === by);
    return {
      ...m,
      reactions: has ? reactions.filter((r) => !(r.emoji === emoji && r.by === by)) : [...reactions, { emoji, by }],
    };
  });
}

// The transcript with `target` given an id, when it has none; the same list when it has one.
export function withId(messages: PageMessage[], target: PageMessage, id: string): PageMessage[] {
  if (target.id) return messages;
  return messages.map((m) => (m === target ? { ...m, id } : m));
}

export interface Chip {
  emoji: string;
  count: number;
  mine: boolean;
  agents: string[];
}

export function chipsOf(reactions: Reaction[] | undefined): Chip[] {
  const chips: Chip[] = [];
  for (const r of reactions ?? []) {
    let chip = chips.find((c) => c.emoji === r.emoji);
    if (!chip) chips.push((chip = { emoji: r.emoji, count: 0, mine: false, agents: [] }));
    chip.count++;
    if (r.by === "you") chip.mine = true;
    else if (!chip.agents.includes(r.by)) chip.agents.push(r.by);
  }
  return chips;
}

export const kReactionEmojis = ["👍", "❤️", "😂", "🎉", "🙏", "👀", "✅", "🔥", "😮", "😢", "🤔", "👏", "🚀", "💯", "😊", "🙌"];

// The reaction picker lays the emojis out this many to a row.
export const kReactionColumns = 8;

// The emoji that an arrow key (or Home, End) moves to from `at`, in a grid of `count` emojis `kReactionColumns` to a
// row: left and right go round the whole grid, up and down stay in their column; undefined for other keys.
export function nextEmoji(key: string, at: number, count: number): number | undefined {
  switch (key) {
    case "ArrowRight":
      return (at + 1) % count;
    case "ArrowLeft":
      return (at - 1 + count) % count;
    case "ArrowDown":
      return at + kReactionColumns < count ? at + kReactionColumns : at;
    case "ArrowUp":
      return at - kReactionColumns >= 0 ? at - kReactionColumns : at;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return undefined;
  }
}
