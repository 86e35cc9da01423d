// The turn cycle's rules that are not drawing: what each agent is sent, how a turn's reply is placed in the
// transcript, and how images from tools are kept.

import type { Images, PageMessage } from "../api/messages";

export type { Images, PageMessage, Reaction, ToolImage } from "../api/messages";

export const kBuiltInAgent = "quorvia";
const kMaxImageCalls = 20;
const kExcerptChars = 80;

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

function excerpt(text: string): string {
  const chars = [...collapse(text)];
  return chars.length > kExcerptChars ? chars.slice(0, kExcerptChars).join("") + "…" : chars.join("");
}

// The transcript as agent `agent` is sent it; `own` is the view's own agent, the author of messages that
// name none. Other agents' tool messages are left out and their answers become quoted user messages.
export function messagesForAgent(messages: PageMessage[], agent: string, own: string): PageMessage[] {
  const byId = new Map(messages.filter((m) => m.id).map((m) => [m.id as string, m]));
  const out: PageMessage[] = [];
  for (const m of messages) {
    const author = m.agent ?? own;
    if (m.role === "tool" && author !== agent) continue;
    if (m.role === "assistant" && author !== agent) {
      if (m.content.trim() === "") continue;
      out.push({ role: "user", content: `(@${author} said) ${m.content}` });
      continue;
    }
    if (m.role === "user" && m.thread_of) {
      const root = byId.get(m.thread_of);
      const whose = root && root.role === "assistant" && (root.agent ?? own) === agent ? "your message" : "the message";
      const quoted = excerpt(root?.content ?? "");
      out.push({ ...m, content: `(Replying in the thread of ${whose} “${quoted}”) ${m.content}` });
      continue;
    }
    out.push(m);
  }
  return out;
}

function succeeded(reply: PageMessage[], callId: string): boolean {
  return reply.some((m) => m.role === "tool" && m.tool_call_id === callId && m.is_error === false);
}

export interface PlacedReply {
  messages: PageMessage[];
  // The thread that the reply moved into, to open; undefined when it stays in the main transcript.
  openedThread?: string;
  // Emojis that the agent reacted with to the person's message, each once.
  reactions: string[];
}

// Marks a turn's reply messages for the transcript: agent, time, id, and thread placement.
export function placeReply(
  reply: PageMessage[],
  agent: string,
  userMessage: PageMessage,
  thread: string | undefined,
  now: () => string,
  newId: () => string,
): PlacedReply {
  const ts = now();
  const marked = reply.map((m) => ({ ...m, agent, ts: m.ts ?? ts, id: m.id ?? newId() }));
  let openedThread: string | undefined;
  if (thread !== undefined) {
    for (const m of marked) m.thread_of = thread;
  } else {
    const start = marked.findIndex(
      (m) => m.role === "assistant" && (m.tool_calls ?? []).some((c) => c.name === "ask_in_thread" && succeeded(reply, c.id)),
    );
    if (start >= 0 && userMessage.id) {
      openedThread = userMessage.id;
      for (const m of marked.slice(start)) m.thread_of = userMessage.id;
    }
  }
  const reactions: string[] = [];
  for (const m of reply) {
    if (m.role !== "assistant") continue;
    for (const call of m.tool_calls ?? []) {
      if (call.name !== "react_to_message" || !succeeded(reply, call.id)) continue;
      const args = typeof call.arguments === "object" && call.arguments !== null ? call.arguments : {};
      const emoji = args.emoji === undefined || args.emoji === null ? "" : String(args.emoji);
      if (emoji !== "" && !reactions.includes(emoji)) reactions.push(emoji);
    }
  }
  return { messages: marked, openedThread, reactions };
}

// Images kept so far merged with a turn's: an id already present keeps its place and takes the new
// images; only the last 20 tool-call ids remain.
export function mergeImages(kept: Images, fresh: Images | undefined): Images {
  if (!fresh || Object.keys(fresh).length === 0) return kept;
  const merged: Images = { ...kept, ...fresh };
  const ids = Object.keys(merged);
  return Object.fromEntries(ids.slice(Math.max(0, ids.length - kMaxImageCalls)).map((id) => [id, merged[id]]));
}
