// Placeholder until the task page lands.
import type { Task } from "../api/tasks";
import type { TaskTab } from "../frame/route";

export interface TaskPageProps {
  task: Task;
  tab?: TaskTab; // "run" when none
  role?: string;
  email?: string;
  onTab: (tab: TaskTab) => void;
  changed: () => Promise<void>; // the frame reloads the task list and waits for it
  deleted: () => void; // selects none, then reloads the list
}

export function TaskPage(_props: TaskPageProps) {
  return null;
}
