import type { Task } from "../api/tasks";
import type { TaskTab } from "../platform/route";
import { NewTaskForm } from "./NewTaskForm";
import { TaskList } from "./TaskList";
import { TaskPage } from "./TaskPage";

export interface TasksScreenProps {
  tasks?: Task[]; // absent while not loaded
  selected?: { id: string; tab?: TaskTab };
  creating: boolean;
  role?: string;
  email?: string;
  select: (id: string | undefined, tab?: TaskTab) => void;
  onTab: (tab: TaskTab) => void;
  changed: () => Promise<void>; // the frame reloads the task list and waits for it
  create: () => void;
}

// The Tasks section: the new-task form while creating, else the selected task's page when it is in the
// list, else the list (also for a selected id that is gone).
export function TasksScreen(props: TasksScreenProps) {
  const { tasks, selected, select, changed } = props;
  if (props.creating) return <NewTaskForm select={select} changed={changed} />;
  const task = selected ? tasks?.find((row) => row.id === selected.id) : undefined;
  if (task) {
    return (
      <TaskPage
        key={task.id}
        task={task}
        tab={selected?.tab}
        role={props.role}
        email={props.email}
        onTab={props.onTab}
        changed={changed}
        deleted={() => {
          select(undefined);
          void changed();
        }}
      />
    );
  }
  return <TaskList tasks={tasks} role={props.role} select={select} changed={changed} create={props.create} />;
}
