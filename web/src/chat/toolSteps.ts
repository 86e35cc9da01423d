// How a run's messages fold into tool groups, and how a tool's output text is read for showing: rules that
// are not drawing, kept apart from the components.
import type { Images, PageMessage, ToolImage } from "./transcript";

export type { ToolImage };

export interface ToolStep {
  id: string;
  name: string;
  result?: { content: string; is_error: boolean };
  images?: ToolImage[];
}

export type BodyItem = { kind: "message"; message: PageMessage } | { kind: "tools"; key: string; steps: ToolStep[] };

export type StepState = "ok" | "error" | "pending";

export function stepState(step: ToolStep): StepState {
  if (!step.result) return "pending";
  return step.result.is_error ? "error" : "ok";
}

// Cuts a run into message items and tool groups: the tool calls between two texts fold into one group, and
// each call takes its result from the tool message that answers it.
export function cutItems(messages: PageMessage[], images: Images): BodyItem[] {
  const results = new Map<string, { content: string; is_error: boolean }>();
  for (const m of messages) {
    if (m.role === "tool" && typeof m.tool_call_id === "string" && !results.has(m.tool_call_id)) {
      results.set(m.tool_call_id, { content: typeof m.content === "string" ? m.content : "", is_error: m.is_error === true });
    }
  }
  const items: BodyItem[] = [];
  let pending: ToolStep[] = [];
  const close = () => {
    if (pending.length > 0) items.push({ kind: "tools", key: pending[0].id, steps: pending });
    pending = [];
  };
  for (const m of messages) {
    if (m.role === "tool") continue;
    if (m.role !== "assistant") {
      close();
      items.push({ kind: "message", message: m });
      continue;
    }
    if (typeof m.content === "string" && m.content !== "") {
      close();
      items.push({ kind: "message", message: m });
    }
    for (const call of m.tool_calls ?? []) {
      const step: ToolStep = { id: call.id, name: call.name };
      const result = results.get(call.id);
      if (result) step.result = result;
      if (images[call.id]) step.images = images[call.id];
      pending.push(step);
    }
  }
  close();
  return items;
}

// The distinct tool names of a group, in order of first use.
export function toolNames(steps: ToolStep[]): string[] {
  return [...new Set(steps.map((s) => s.name))];
}

export type ToolOutput =
  { kind: "empty" } | { kind: "json"; value: unknown; copy: string } | { kind: "markdown"; text: string } | { kind: "plain"; text: string };

// Notes such as "[1 image attached]" that tools add after their text; the images show under the group.
const kImageNotes = /(?:\[[^[\]]*\bimages?\b[^[\]]*\]\s*)+$/;
// Page snapshots name their elements "[ref=e12]"; such text only looks like Markdown.
const kSnapshotRef = /\[ref[=_]/;
const kLinePatterns = [/^#{1,6}\s/, /^```/, /^\|.+\|\s*$/, /^\s*(?:[-*+]|\d+\.)\s+\S/];
const kTextPatterns = [/\[[^\]\n]+\]\([^)\s]+\)/, /\*\*[^*\n]+\*\*/];

export function looksLikeMarkdown(text: string): boolean {
  if (kSnapshotRef.test(text)) return false;
  if (kTextPatterns.some((p) => p.test(text))) return true;
  return text.split("\n").some((line) => kLinePatterns.some((p) => p.test(line)));
}

export function readToolOutput(content: string): ToolOutput {
  const text = content.trim().replace(kImageNotes, "").trim();
  if (text === "") return { kind: "empty" };
  if (text.startsWith("{") || text.startsWith("[")) {
    try {
      const value: unknown = JSON.parse(text);
      return { kind: "json", value, copy: JSON.stringify(value, null, 2) };
    } catch {
      // not JSON after all: shown as text below
    }
  }
  return looksLikeMarkdown(text) ? { kind: "markdown", text } : { kind: "plain", text };
}

const kExtensions: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/webp": "webp",
  "image/gif": "gif",
};

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

// The file name offered when a tool's image is saved: the tool, the local time, and the type's extension.
export function imageFileName(tool: string, mediaType: string, at: Date): string {
  const base = tool.replace(/[^\p{L}\p{Nd}_-]/gu, "") || "image";
  const stamp =
    `${pad(at.getFullYear(), 4)}${pad(at.getMonth() + 1)}${pad(at.getDate())}-` +
    `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  return `${base}-${stamp}.${kExtensions[mediaType] ?? "png"}`;
}
