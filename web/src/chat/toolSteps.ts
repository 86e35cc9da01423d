// A run's messages cut into body items: texts in the flow, tool calls folded into groups between them.
import type { Images, PageMessage, ToolImage } from "./transcript";

export interface ToolStep {
  id: string;
  name: string;
  result?: { content: string; is_error: boolean };
  images?: ToolImage[];
}

export type BodyItem = { kind: "message"; message: PageMessage } | { kind: "tools"; key: string; steps: ToolStep[] };

export function cutItems(messages: PageMessage[], images: Images): BodyItem[] {
  const results = new Map<string, PageMessage>();
  for (const m of messages) if (m.role === "tool" && m.tool_call_id) results.set(m.tool_call_id, m);
  const items: BodyItem[] = [];
  let group: ToolStep[] = [];
  const close = () => {
    if (group.length > 0) items.push({ kind: "tools", key: group[0].id, steps: group });
    group = [];
  };
  for (const m of messages) {
    if (m.role === "tool") continue;
    if (m.role !== "assistant") {
      close();
      items.push({ kind: "message", message: m });
      continue;
    }
    if (m.content !== "") {
      close();
      items.push({ kind: "message", message: m });
    }
    for (const call of m.tool_calls ?? []) {
      const result = results.get(call.id);
      group.push({
        id: call.id,
        name: call.name,
        result: result ? { content: result.content, is_error: result.is_error === true } : undefined,
        images: images[call.id],
      });
    }
  }
  close();
  return items;
}
