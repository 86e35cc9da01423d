import { useMemo, useState } from "react";
import type { TFunction } from "i18next";
import { errorText } from "../api/client";
import { startRun, type Task } from "../api/tasks";
import type { TaskTab } from "../platform/route";
import { showToast } from "../ui/toasts";
import { canCreate, kCloudHome } from "../platform/constants";
import { track } from "../usage/usage";
import { Icon, LabelledIcon, Spinner } from "../ui/icons";
import { RemindersList } from "./RemindersList";
import { kKindIcons, scheduleKind } from "./schedule/ScheduleEditor";
import { statusChipOf } from "./StatusChip";
import { isRunning, shownLabel, sortTasks, taskLine } from "./taskList";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

export interface TaskListProps {
  tasks?: Task[];
  role?: string;
  select: (id: string | undefined, tab?: TaskTab) => void;
  changed: () => Promise<void>;
  create: () => void;
}

// Each line draws with the list's translation function: one language subscription for the whole list.
function TaskLine({
  t,
  task,
  canStart,
  starting,
  blocked,
  onStart,
  onOpen,
}: {
  t: TFunction;
  task: Task;
  canStart: boolean;
  starting: boolean;
  blocked: boolean;
  onStart: () => void;
  onOpen: () => void;
}) {
  const running = isRunning(task);
  const kind = scheduleKind(task.trigger);
  const startName = running ? t("tasks.detail.running") : t("tasks.detail.start");
  return (
    <li className="flex items-center gap-3 px-4 py-3">
      <button
        type="button"
        onClick={onOpen}
        className="flex min-w-0 flex-1 items-center gap-3 rounded-md text-left focus-visible:outline-2 focus-visible:outline-primary-500"
      >
        <span className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="flex min-w-0 items-center gap-1.5">
            <span className="truncate font-medium">{shownLabel(task)}</span>
            <LabelledIcon name={kKindIcons[kind]} label={t(`tasks.kind.${kind}`)} size={13} className="text-ink-muted" />
            {task.location === kCloudHome ? (
              <LabelledIcon name="cloud" label={t("cloud.inCloud")} className="text-primary-600 dark:text-primary-400" />
            ) : (
              <LabelledIcon name="laptop" label={t("cloud.localOnly")} className="text-amber-600 dark:text-amber-400" />
            )}
          </span>
          <span className="truncate text-xs text-ink-muted">{taskLine(task) ?? t("tasks.list.noPlan")}</span>
        </span>
        {statusChipOf(t, task.last_run?.status)}
      </button>
      {canStart && (
        <Tooltip text={startName}>
          <button
            type="button"
            aria-label={startName}
            data-track-label="Task list start"
            disabled={starting || running || blocked}
            onClick={onStart}
            className="flex size-7 shrink-0 items-center justify-center rounded-full bg-primary-600 text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-primary-600"
          >
            {starting || running ? <Spinner size={12} /> : <Icon name="play" size={12} />}
          </button>
        </Tooltip>
      )}
    </li>
  );
}

// The person's tasks, with a start button on each for those who may run them, and the pending reminders
// under them.
export function TaskList({ tasks, role, select, changed, create }: TaskListProps) {
  const { t } = useTranslation();
  const [starting, setStarting] = useState<string>();
  const mayRun = canCreate(role);
  const sorted = useMemo(() => (tasks ? sortTasks(tasks) : undefined), [tasks]);

  const start = async (task: Task) => {
    setStarting(task.id);
    try {
      await startRun(task.id);
      track("Task Started", { from: "tasks" });
    } catch (e) {
      showToast({ kind: "error", text: errorText(e) });
    }
    setStarting(undefined);
    // Even a refused start opens the run tab, where the task's state shows.
    select(task.id, "run");
    void changed();
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-start gap-4">
        <p className="flex-1 text-sm text-ink-muted">{t("tasks.list.intro")}</p>
        {mayRun && (
          <button
            type="button"
            onClick={create}
            className="shrink-0 rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700"
          >
            {t("tasks.list.add")}
          </button>
        )}
      </div>
      {sorted === undefined ? (
        <p className="text-sm text-ink-muted">{t("tasks.list.loading")}</p>
      ) : sorted.length === 0 ? (
        <div className="rounded-lg border border-stone-200 px-4 py-8 text-center dark:border-stone-700">
          <p className="text-sm">{t("tasks.list.empty")}</p>
          <p className="mt-1 text-xs text-ink-muted">{t("tasks.list.emptyHint")}</p>
        </div>
      ) : (
        <ul
          data-track-private=""
          aria-label={t("shell.headers.tasks")}
          className="divide-y divide-stone-200 rounded-lg border border-stone-200 dark:divide-stone-700 dark:border-stone-700"
        >
          {sorted.map((task) => (
            <TaskLine
              key={task.id}
              t={t}
              task={task}
              canStart={mayRun}
              starting={starting === task.id}
              blocked={starting !== undefined && starting !== task.id}
              onStart={() => void start(task)}
              onOpen={() => select(task.id)}
            />
          ))}
        </ul>
      )}
      <RemindersList />
    </div>
  );
}
