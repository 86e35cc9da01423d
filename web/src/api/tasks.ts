// Routes of the task screens: tasks, their runs, reminders and the move of an item to the cloud.
import { apiDelete, apiGet, apiPost, apiPut, seg } from "./client";
import type { PageMessage } from "./messages";

export type Trigger = { type?: string; [field: string]: unknown };

export interface Task {
  id: string;
  name: string;
  label?: string | null;
  description?: string | null;
  prompt?: string | null;
  trigger?: Trigger | null;
  location?: string | null;
  last_run?: { status?: string | null; [field: string]: unknown } | null;
  chat_model?: string | null;
  browser_access?: boolean | null;
  browser?: string | null;
  browser_devtools?: boolean | null;
  next_run_at?: string | null;
  creator?: string | null;
  updated_at?: string | null;
  revision?: number | null; // a cloud task's; none for one kept on this computer
  [field: string]: unknown;
}

export interface Run {
  id: string;
  status?: string | null;
  trigger?: string | null;
  started_at?: string | null;
  finished_at?: string | null;
  model?: string | null;
  output?: string | null;
  error?: string | null;
  recording?: string | null;
  messages?: PageMessage[];
}

export type TaskFields = Pick<Task, "label" | "prompt" | "chat_model" | "browser_access" | "browser" | "browser_devtools">;

const task = (id: string) => `/api/v1/tasks/${seg(id)}`;

export const getTasks = () => apiGet<{ rows?: Task[] }>("/api/v1/tasks");
export const createTask = (name: string) => apiPost<Task>("/api/v1/tasks", { name });
export const getTask = (id: string) => apiGet<Task>(task(id));
// With `revision` (the task's), a save based on a copy that changed since is refused (`isStale`).
export const putTask = (id: string, fields: TaskFields | { trigger: Trigger }, revision?: number | null) =>
  apiPut<Task>(task(id), revision === undefined ? fields : { ...fields, revision });
export const deleteTask = (id: string) => apiDelete(task(id));
export const startRun = (id: string) => apiPost<Run>(`${task(id)}/runs`, {});
export const getRuns = (id: string, limit = 20) => apiGet<{ rows?: Run[] }>(`${task(id)}/runs?limit=${limit}`);
export const getRun = (id: string, run: string) => apiGet<Run>(`${task(id)}/runs/${seg(run)}`);
export const stopRun = (id: string, run: string) => apiPost<Run>(`${task(id)}/runs/${seg(run)}/stop`, {});

export interface Reminder {
  id: string | number;
  text: string;
  due_at: string;
}
export const getReminders = () => apiGet<{ reminders?: Reminder[] }>("/api/v1/reminders");
export const cancelReminder = (id: string | number) => apiDelete(`/api/v1/reminders/${seg(String(id))}`);

export interface MoveItem {
  kind: string;
  key: string;
  label: string;
  already_in_cloud: boolean;
}
export const getMovePreview = (kind: string, key: string) =>
  apiGet<{ items?: MoveItem[] }>(`/api/v1/cloud/move/preview?kind=${seg(kind)}&key=${seg(key)}`);
export const moveToCloud = (kind: string, key: string) => apiPost<unknown>("/api/v1/cloud/move", { kind, key });
