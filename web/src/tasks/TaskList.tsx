import { useWindowVirtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useMemo, useRef, useState } from "react";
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
import { kFocusable } from "../ui/focus";
import { aroundFocus, drawnIndices, useFocusedKey, useOverscanAfterPaint } from "../ui/windowing";

// A line's height in pixels until it is drawn and measured: that of a line whose two texts take one row
// each, as every line's do (they are cut short), with its border.
const kLineEstimate = 67;
const kOverscan = 8; // lines drawn beyond each edge of the view, so that a short scroll or Tab finds them drawn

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
    <>
      <button
        type="button"
        onClick={onOpen}
        className="flex min-w-0 flex-1 items-center gap-3 rounded-md text-left focus-key:outline-2 focus-key:outline-primary-500"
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
    </>
  );
}

// The lines of the sorted tasks as a windowed list: only those in and near the view are drawn, so a long
// list opens as fast as a short one, and more are drawn as the page scrolls. The list still takes the
// height of all its lines, each line tells its place and the list's length to assistive technology, and
// the line holding the keyboard focus stays drawn while it is scrolled out of view.
function TaskLines({
  t,
  tasks,
  mayRun,
  starting,
  onStart,
  onOpen,
}: {
  t: TFunction;
  tasks: Task[];
  mayRun: boolean;
  starting?: string;
  onStart: (task: Task) => void;
  onOpen: (task: Task) => void;
}) {
  const list = useRef<HTMLUListElement>(null);
  // The page scrolls, not the list: the list's place on the page says where in the page's scroll its
  // lines are. It is taken before the first paint and again whenever the page changes size, as it does
  // when a notice shows above the list or the intro wraps anew.
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const place = () => {
      const top = list.current ? Math.round(list.current.getBoundingClientRect().top + window.scrollY) : 0;
      setMargin(top);
    };
    place();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(place);
    observer.observe(document.body);
    return () => observer.disconnect();
  }, []);
  const focused = useFocusedKey(list);
  const focusedIndex = useMemo(
    () => (focused === undefined ? undefined : tasks.findIndex((task) => task.id === focused)),
    [tasks, focused],
  );
  const virtualizer = useWindowVirtualizer({
    count: tasks.length,
    estimateSize: () => kLineEstimate,
    overscan: useOverscanAfterPaint(kOverscan),
    scrollMargin: margin,
    getItemKey: (index) => tasks[index].id,
    rangeExtractor: (range) => drawnIndices(range, aroundFocus(focusedIndex)),
  });
  return (
    <div className="rounded-lg border border-stone-200 dark:border-stone-700">
      <ul
        ref={list}
        data-track-private=""
        aria-label={t("shell.headers.tasks")}
        className="relative"
        style={{ height: virtualizer.getTotalSize() }}
      >
        {virtualizer.getVirtualItems().map((row) => {
          const task = tasks[row.index];
          return (
            <li
              key={row.key}
              ref={virtualizer.measureElement}
              data-index={row.index}
              data-key={task.id}
              aria-setsize={tasks.length}
              aria-posinset={row.index + 1}
              className={`absolute left-0 flex w-full items-center gap-3 px-4 py-3 ${row.index > 0 ? "border-t border-stone-200 dark:border-stone-700" : ""}`}
              style={{ top: row.start - margin }}
            >
              <TaskLine
                t={t}
                task={task}
                canStart={mayRun}
                starting={starting === task.id}
                blocked={starting !== undefined && starting !== task.id}
                onStart={() => onStart(task)}
                onOpen={() => onOpen(task)}
              />
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The person's tasks, with a start button on each for those who may run them, and the pending reminders
// under them.
export function TaskList({ tasks, role, select, changed, create }: TaskListProps) {
  const { t } = useTranslation();
  const [starting, setStarting] = useState<string>();
  const mayRun = canCreate(role);
  const sorted = useMemo(() => (tasks ? sortTasks(tasks) : undefined), [tasks]);

  const root = useRef<HTMLDivElement>(null);
  // Where the focus goes when the last reminder is cancelled: the last control above the reminders.
  const aboveReminders = () => [...(root.current?.querySelectorAll<HTMLElement>(kFocusable) ?? [])].at(-1);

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
    <div ref={root} className="flex flex-col gap-4">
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
        <TaskLines
          t={t}
          tasks={sorted}
          mayRun={mayRun}
          starting={starting}
          onStart={(task) => void start(task)}
          onOpen={(task) => select(task.id)}
        />
      )}
      <RemindersList fallback={aboveReminders} />
    </div>
  );
}
