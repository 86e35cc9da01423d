// One task's page: its title and where it is kept, then the settings form with the Run, General and Plan
// tabs and the start button at the end of the tab row.
import { useEffect, useRef, useState } from "react";
import { SettingsForm, type FormTab } from "../agents/SettingsForm";
import type { Config } from "../agents/config";
import { BrowserBlock } from "../agents/tools/BrowserBlock";
import { errorText } from "../api/client";
import { deleteTask, getTask, putTask, startRun, type Task, type TaskFields, type Trigger } from "../api/tasks";
import { LocationControl } from "../cloud/LocationControl";
import type { TaskTab } from "../platform/route";
import { showToast } from "../ui/toasts";
import { canCreate } from "../platform/constants";
import { track } from "../usage/usage";
import { Icon, Spinner } from "../ui/icons";
import { Tooltip } from "../ui/Tooltip";
import { RunTab } from "./RunTab";
import { blockReason, detailOf, fieldsOf } from "./taskDetail";
import { useTranslation } from "../i18n";

export interface TaskPageProps {
  task: Task;
  tab?: TaskTab; // "run" when none
  role?: string;
  email?: string;
  onTab: (tab: TaskTab) => void;
  changed: () => Promise<void>; // the frame reloads the task list and waits for it
  deleted: () => void; // selects none, then reloads the list
}

const kTabs: FormTab[] = [
  { key: "run", label: "tasks.tabs.run" },
  { key: "property", label: "tasks.tabs.general" },
  { key: "plan", label: "tasks.tabs.plan" },
];

// While the task's last run is running, the list is read again this often, so that its end shows.
export const kLastRunPollMs = 5000;

export function TaskPage(props: TaskPageProps) {
  const { task, changed } = props;
  const tab = props.tab ?? "run";
  const mayRun = canCreate(props.role);
  // The form reads the task once (and again on a reload); the page is built anew for another task.
  const [shown, setShown] = useState(() => ({ detail: detailOf(task), generation: 0 }));
  // The revision of the copy the form shows: the one read, then each saved one. Saves send it, so that one
  // based on a copy changed elsewhere meanwhile is refused rather than undoing that change.
  const revision = useRef(task.revision);
  // A start from the tab row builds the run tab anew, so that it follows the new run.
  const [runGeneration, setRunGeneration] = useState(0);
  const title = task.label?.trim() ? task.label : task.name;
  // Opened from the list (a row, or its start button), the page stands where the list's control was, which
  // is gone with the list: the focus, left to the page's body, goes to the task's heading.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    const held = document.activeElement;
    if (held === null || held === document.body || !held.isConnected) heading.current?.focus();
  }, []);

  const saveFields = async (fields: TaskFields | { trigger: Trigger }) => {
    const saved = await putTask(task.id, fields, revision.current);
    revision.current = saved.revision;
    return saved;
  };

  const save = async (config: Config) => {
    const saved = await saveFields(fieldsOf(config));
    await changed();
    return detailOf(saved);
  };

  const reload = () => {
    getTask(task.id).then(
      (fresh) => {
        revision.current = fresh.revision;
        setShown((s) => ({ detail: detailOf(fresh), generation: s.generation + 1 }));
        void changed();
      },
      (e: unknown) => showToast({ kind: "error", text: errorText(e) }),
    );
  };

  const remove = async () => {
    await deleteTask(task.id);
    track("Task Deleted");
    props.deleted();
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-3">
        <Tooltip text={title}>
          <h2 ref={heading} tabIndex={-1} className="min-w-0 flex-1 truncate text-lg font-semibold outline-none" data-track-private="">
            {title}
          </h2>
        </Tooltip>
        <LocationControl
          kind="task"
          itemKey={task.id}
          name={title}
          location={task.location}
          role={props.role}
          onMoved={() => void changed()}
        />
      </div>
      <SettingsForm
        key={shown.generation}
        kind="task"
        detail={shown.detail}
        role={props.role}
        email={props.email}
        save={save}
        remove={remove}
        reload={reload}
        tabs={kTabs}
        tab={tab}
        onTab={(key) => props.onTab(key as TaskTab)}
        browserBlock={(context) => <BrowserBlock values={context.values} set={context.set} canEdit={context.canEdit} />}
        trailing={
          mayRun ? (
            <QuickStart
              task={task}
              changed={changed}
              started={() => {
                setRunGeneration((n) => n + 1);
                props.onTab("run");
              }}
            />
          ) : undefined
        }
        runTab={(context) => (
          <RunTab
            key={runGeneration}
            task={task}
            model={context.values.chat_model}
            chooseModel={context.chooseModel}
            mayRun={mayRun}
            changed={changed}
            storeSchedule={(trigger) => saveFields({ trigger })}
            onStale={context.showStale}
          />
        )}
      />
    </div>
  );
}

// The square start button at the end of the tab row.
function QuickStart({ task, changed, started }: { task: Task; changed: () => Promise<void>; started: () => void }) {
  const { t } = useTranslation();
  const [starting, setStarting] = useState(false);
  const running = task.last_run?.status === "running";
  const reason = blockReason(task.prompt, task.chat_model);
  const name = running ? t("tasks.detail.running") : t("tasks.detail.start");

  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => void changed(), kLastRunPollMs);
    return () => window.clearInterval(timer);
  }, [running, changed]);

  const start = async () => {
    setStarting(true);
    try {
      await startRun(task.id);
      track("Task Started");
      started();
      void changed();
    } catch (e) {
      showToast({ kind: "error", text: errorText(e) });
    } finally {
      setStarting(false);
    }
  };

  return (
    <Tooltip text={reason ? t(`tasks.run.${reason}`) : name}>
      <button
        type="button"
        aria-label={name}
        data-track-label="task-start-quick"
        disabled={starting || running || reason !== undefined}
        onClick={() => void start()}
        className="flex size-8 items-center justify-center rounded-md bg-primary-600 text-white hover:bg-primary-700 disabled:opacity-50"
      >
        {starting || running ? <Spinner size={14} /> : <Icon name="play" size={14} />}
      </button>
    </Tooltip>
  );
}
