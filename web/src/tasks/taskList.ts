// The task list's rules that are not drawing: the order of the lines and the words and colours of a run's status.
import type { Task } from "../api/tasks";

// The text a task is known by in the list: its label trimmed, else its name.
export function sortKey(task: Pick<Task, "label" | "name">): string {
  return (task.label ?? "").trim() || task.name;
}

// The label as the person typed it, else the name; the shown text keeps the label's own spaces.
export function shownLabel(task: Pick<Task, "label" | "name">): string {
  return (task.label ?? "").trim() ? (task.label as string) : task.name;
}

// In the order of the person's language's collation, as `localeCompare` orders; one collator and one key
// per task, rather than a new comparison set-up and two keys for each of the n log n comparisons.
export function sortTasks<T extends Pick<Task, "label" | "name">>(tasks: readonly T[]): T[] {
  const { compare } = new Intl.Collator();
  return tasks
    .map((task) => ({ task, key: sortKey(task) }))
    .sort((a, b) => compare(a.key, b.key))
    .map(({ task }) => task);
}

// The second line of a task: its description, else its plan, else nothing (the caller says "No plan yet").
export function taskLine(task: Pick<Task, "description" | "prompt">): string | undefined {
  return task.description?.trim() ? task.description : task.prompt?.trim() ? task.prompt : undefined;
}

export const kRunStatuses = ["running", "succeeded", "failed", "stopped", "interrupted"] as const;
export type RunStatus = (typeof kRunStatuses)[number];

export type ChipColour = "amber" | "green" | "red" | "grey";

const kColours: Record<RunStatus, ChipColour> = {
  running: "amber",
  succeeded: "green",
  failed: "red",
  stopped: "grey",
  interrupted: "grey",
};

// The chip of a run's status: the key of its word and its colour; a task that never ran has none. A status
// this page does not know is shown as it is, in grey.
export function statusChip(status: string | null | undefined): { key?: string; text?: string; colour: ChipColour } | undefined {
  if (!status) return undefined;
  if ((kRunStatuses as readonly string[]).includes(status)) {
    return { key: `tasks.status.${status}`, colour: kColours[status as RunStatus] };
  }
  return { text: status, colour: "grey" };
}

export function isRunning(task: Pick<Task, "last_run">): boolean {
  return task.last_run?.status === "running";
}
