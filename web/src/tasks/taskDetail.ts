// A task as the settings form edits it and back, and the texts of its runs: when they ran, how long they
// took, which steps they made. Rules, kept apart from the drawing.
import { momentText, storedInstant } from "../i18n/dates";
import type { AgentDetail } from "../api/agents";
import type { Run, Task, TaskFields } from "../api/tasks";
import type { Config } from "../agents/config";
import type { PageMessage } from "../chat/transcript";
import { cutItems, type ToolStep } from "../chat/toolSteps";

const text = (value: unknown) => (typeof value === "string" ? value : "");

// The form's detail of a task: its editable fields as configuration keys, each only when it says something.
export function detailOf(task: Task): AgentDetail {
  const config: Config = { instructions: task.prompt ?? "" };
  if (task.label) config.label = task.label;
  if (task.chat_model) config.chat_model = task.chat_model;
  if (task.browser_access === false) config.browser_access = false;
  if (task.browser) {
    config.browser = task.browser;
    if (task.browser_devtools === true) config.browser_devtools = true;
  }
  return { id: task.id, agent_name: task.name, config, creator: task.creator ?? "", creator_name: "", updated_at: task.updated_at };
}

// The task's fields of a saved configuration; every other key of it stays out.
export function fieldsOf(config: Config): TaskFields {
  return {
    label: text(config.label),
    prompt: text(config.instructions),
    chat_model: text(config.chat_model),
    browser_access: config.browser_access !== false,
    browser: text(config.browser),
    browser_devtools: config.browser_devtools === true,
  };
}

export type BlockReason = "needsPlan" | "needsModel";

// Why a run cannot start: no plan first, then no model.
export function blockReason(prompt: string | null | undefined, model: string | null | undefined): BlockReason | undefined {
  if ((prompt ?? "").trim() === "") return "needsPlan";
  if (!model) return "needsModel";
  return undefined;
}

// A chosen model's provider and id: the value split at its first ":".
export function splitModel(value: string): { provider: string; model: string } {
  const colon = value.indexOf(":");
  return colon < 0 ? { provider: value, model: "" } : { provider: value.slice(0, colon), model: value.slice(colon + 1) };
}

// The model id of a run's "provider:model", or "" without one.
export const modelId = (value: string | null | undefined) => (value ? splitModel(value).model || value : "");

// The instant of a run's time (the backend writes UTC without a zone).
export const runInstant = storedInstant;

// A run's time as the page shows a moment, in `language`; an unreadable text as it is.
export function runTime(value: string | null | undefined, language: string): string {
  const at = runInstant(value);
  return at ? momentText(at, language) : (value ?? "");
}

// How long a run took, in the page's language ("42s" or "1m 15s" in English, "42 s" or "1 min 15 s" in
// French); none while either end is missing or when they are out of order.
export function runDuration(
  t: (key: string, options: Record<string, number>) => string,
  started: string | null | undefined,
  finished: string | null | undefined,
): string | undefined {
  const from = runInstant(started);
  const to = runInstant(finished);
  if (!from || !to) return undefined;
  const seconds = Math.round((to.getTime() - from.getTime()) / 1000);
  if (seconds < 0) return undefined;
  return seconds < 60
    ? t("tasks.result.tookSeconds", { seconds })
    : t("tasks.result.tookMinutes", { minutes: Math.floor(seconds / 60), seconds: seconds % 60 });
}

// The tool calls of a run's messages, in the order of the assistant messages and their calls, each with the
// tool message that answers it.
export function runSteps(messages: PageMessage[] | null | undefined): ToolStep[] {
  if (!Array.isArray(messages)) return [];
  return cutItems(messages, {}).flatMap((item) => (item.kind === "tools" ? item.steps : []));
}

// The loaded runs with a fresher copy of one of them (its messages left out).
export function withRun(runs: Run[], run: Run): Run[] {
  const { messages: _messages, ...fields } = run;
  return runs.map((r) => (r.id === run.id ? { ...r, ...fields } : r));
}
