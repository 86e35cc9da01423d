// The Run tab of a task: start and stop, its model, its schedule and the results of its runs.
import { useEffect, useRef, useState } from "react";
import { pickable } from "../agents/choices";
import { ModelSelect, useProviders } from "../agents/ModelSelect";
import { kSecondary } from "../agents/styles";
import { errorText, isStale } from "../api/client";
import { getRun, getRuns, putTask, startRun, stopRun, type Run, type Task, type Trigger } from "../api/tasks";
import { ErrorBox } from "../ui/ErrorBox";
import { track } from "../usage/usage";
import { Icon, Spinner } from "../ui/icons";
import { RunView } from "./RunView";
import { KindIcon, missingPart, ScheduleEditor, scheduleKind, scheduleSummary, type ScheduleProblem } from "./schedule/ScheduleEditor";
import { blockReason, runDuration, runTime, splitModel, withRun } from "./taskDetail";
import { Tooltip } from "../ui/Tooltip";
import { useTranslation } from "../i18n";

export interface RunTabProps {
  task: Task;
  model: string; // the form's chosen model
  chooseModel: (value: string) => Promise<void>; // the form saves it at once
  mayRun: boolean;
  changed: () => Promise<void>;
  // Saves the schedule (by default on its own, not tied to the copy the page shows).
  storeSchedule?: (trigger: Trigger) => Promise<unknown>;
  // Shows a schedule save refused because the task changed since the copy the page shows.
  onStale?: (error: unknown) => void;
}

// How often a running run is read again, and how often a scheduled task's runs are, to catch new ones.
export const kRunPollMs = 2000;
export const kRunsPollMs = 15000;
const kRunsLimit = 20;

const kAmber = "text-sm text-amber-700 dark:text-amber-400";

export function RunTab({ task, model, chooseModel, mayRun, changed, storeSchedule, onStale }: RunTabProps) {
  const { t, i18n } = useTranslation();
  const [runs, setRuns] = useState<Run[]>();
  const [chosen, setChosen] = useState<string>();
  const [shown, setShown] = useState<Run>();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string>();
  const [editing, setEditing] = useState<Trigger>();
  const [scheduleProblem, setScheduleProblem] = useState<ScheduleProblem>();
  const { providers, finished } = useProviders(false);
  const groups = pickable(providers ?? []);

  const shownId = chosen ?? runs?.[0]?.id;
  const shownIdRef = useRef(shownId);
  shownIdRef.current = shownId;
  const changedRef = useRef(changed);
  changedRef.current = changed;

  const loadRuns = async () => {
    const answer = await getRuns(task.id, kRunsLimit);
    setRuns(answer.rows ?? []);
    return answer.rows ?? [];
  };

  // The runs when the tab shows; for a scheduled task again and again, following a run the schedule started.
  const scheduled = scheduleKind(task.trigger) !== "manual";
  useEffect(() => {
    let live = true;
    getRuns(task.id, kRunsLimit).then(
      (answer) => live && setRuns(answer.rows ?? []),
      (e: unknown) => live && setProblem(errorText(e)),
    );
    if (!scheduled) return () => void (live = false);
    const timer = window.setInterval(() => {
      getRuns(task.id, kRunsLimit).then(
        (answer) => {
          if (!live) return;
          const rows = answer.rows ?? [];
          setRuns(rows);
          if (rows[0] && rows[0].id !== shownIdRef.current) {
            setChosen(undefined);
            void changedRef.current();
          }
        },
        (e: unknown) => live && setProblem(errorText(e)),
      );
    }, kRunsPollMs);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [task.id, scheduled]);

  // The shown run's detail, read again after each answer while it runs.
  useEffect(() => {
    if (!shownId) return;
    let live = true;
    let timer: number | undefined;
    const ask = () =>
      getRun(task.id, shownId).then(
        (run) => {
          if (!live) return;
          setShown(run);
          if (run.status === "running") timer = window.setTimeout(ask, kRunPollMs);
          else setRuns((loaded) => loaded && withRun(loaded, run));
        },
        (e: unknown) => live && setProblem(errorText(e)),
      );
    void ask();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [task.id, shownId]);

  // A run that ends changes the task's last run: the list is read again.
  const lastShown = useRef<{ id?: string; status?: string | null }>({});
  useEffect(() => {
    const before = lastShown.current;
    if (shown && before.id === shown.id && before.status === "running" && shown.status !== "running") void changedRef.current();
    lastShown.current = { id: shown?.id, status: shown?.status };
  }, [shown]);

  // Without a model, the first one offered is taken as soon as the list arrives.
  const picked = useRef(false);
  const choose = (value: string) => {
    const { provider, model: id } = splitModel(value);
    if (value) track("Task Model Selected", { provider, model: id });
    void chooseModel(value);
  };
  useEffect(() => {
    if (picked.current || model || !mayRun || groups.length === 0) return;
    picked.current = true;
    choose(`${groups[0].provider}:${groups[0].models[0].id}`);
  });

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setProblem(undefined);
    try {
      await work();
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const start = () =>
    act(async () => {
      const run = await startRun(task.id);
      track("Task Started");
      setChosen(run.id);
      setShown(run);
      await loadRuns();
      void changed();
    });

  const stop = () =>
    act(async () => {
      if (!shown) return;
      const run = await stopRun(task.id, shown.id);
      setShown(run);
      track("Task Stopped");
      await loadRuns();
    });

  // The schedule's problems belong to the kind they were found for: another kind drops them.
  const editSchedule = (next: Trigger | undefined) => {
    setEditing(next);
    setScheduleProblem((shown) => (shown && next && shown.kind === scheduleKind(next) ? shown : undefined));
  };

  const saveSchedule = () => {
    if (!editing) return;
    const kind = scheduleKind(editing);
    const missing = missingPart(editing);
    setScheduleProblem(missing ? { kind, text: t(missing) } : undefined);
    if (missing) return;
    void act(async () => {
      try {
        await (storeSchedule ? storeSchedule(editing) : putTask(task.id, { trigger: editing }));
      } catch (e) {
        if (isStale(e) && onStale) onStale(e);
        else setScheduleProblem({ kind, text: errorText(e) });
        return;
      }
      track("Task Schedule Saved", { kind: editing.type });
      setEditing(undefined);
      await changed();
    });
  };

  // Opening the schedule editor takes the Change button away: focus goes to the chosen kind, and back to
  // Change when the editor closes (or to the tab itself when Change is no longer offered).
  const tab = useRef<HTMLDivElement>(null);
  const changeButton = useRef<HTMLButtonElement>(null);
  const scheduleBox = useRef<HTMLElement>(null);
  const wasEditing = useRef(false);
  useEffect(() => {
    const now = editing !== undefined;
    if (now === wasEditing.current) return;
    wasEditing.current = now;
    if (now) {
      const box = scheduleBox.current;
      (box?.querySelector<HTMLElement>('[aria-checked="true"]') ?? box?.querySelector<HTMLElement>("button, input, select"))?.focus();
    } else if (document.activeElement === document.body || !document.activeElement?.isConnected) {
      (changeButton.current ?? tab.current)?.focus();
    }
  }, [editing]);

  const shownRunning = shown?.id === shownId && shown?.status === "running";
  const someRunning = shownRunning || runs?.[0]?.status === "running";
  const reason = blockReason(task.prompt, model);
  const reasonText = reason && t(`tasks.run.${reason}`);
  const offered = groups.some((p) => p.models.some((m) => `${p.provider}:${m.id}` === model));
  const trigger = task.trigger;
  const kind = scheduleKind(trigger);
  const view = shown && shown.id === shownId ? shown : undefined;

  return (
    <div ref={tab} tabIndex={-1} className="flex flex-col gap-4 outline-none">
      <div className="flex flex-wrap items-center gap-3">
        {shownRunning && mayRun ? (
          <button type="button" disabled={busy} onClick={() => void stop()} className={`${kSecondary} flex items-center gap-1.5`}>
            <Icon name="stop" size={14} />
            {t("tasks.result.stop")}
          </button>
        ) : (
          <Tooltip text={reasonText ?? ""}>
            <button
              type="button"
              disabled={!mayRun || busy || someRunning || reason !== undefined}
              onClick={() => void start()}
              className="flex items-center gap-1.5 rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:opacity-50"
            >
              {someRunning ? <Spinner size={14} /> : <Icon name="play" size={14} />}
              {someRunning ? t("tasks.detail.running") : t("tasks.detail.start")}
            </button>
          </Tooltip>
        )}
        {groups.length > 0 || model ? (
          <div className="w-64">
            <ModelSelect
              id="task-model"
              label={t("agents.model.label")}
              value={model}
              groups={groups}
              listed={finished}
              disabled={!mayRun || busy}
              choose={choose}
            />
          </div>
        ) : (
          finished && <span className="text-sm text-ink-muted">{t("tasks.run.noModel")}</span>
        )}
        {model && groups.length > 0 && !offered && <span className={kAmber}>{t("tasks.run.modelGone")}</span>}
        <div className="ml-auto flex flex-wrap items-center gap-2 text-sm text-stone-600 dark:text-stone-300">
          <KindIcon trigger={trigger} size={14} />
          <span>{scheduleSummary(t, trigger, i18n.language)}</span>
          {kind !== "manual" && (
            <>
              <span aria-hidden="true">·</span>
              <span>
                {task.next_run_at ? t("tasks.schedule.next", { when: runTime(task.next_run_at, i18n.language) }) : t("tasks.schedule.done")}
              </span>
            </>
          )}
          {mayRun && !editing && (
            <button
              ref={changeButton}
              type="button"
              onClick={() => editSchedule(trigger ?? { type: "manual" })}
              className={`${kSecondary} px-2 py-0.5 text-xs`}
            >
              {t("tasks.run.changeSchedule")}
            </button>
          )}
        </div>
      </div>

      {editing && (
        <section
          ref={scheduleBox}
          aria-label={t("tasks.schedule.title")}
          className="flex flex-col gap-3 rounded-lg border border-stone-200 p-3 dark:border-stone-700"
        >
          <h3 className="text-sm font-semibold">{t("tasks.schedule.title")}</h3>
          <ScheduleEditor trigger={editing} onChange={editSchedule} disabled={busy} problem={scheduleProblem} />
          <div className="flex gap-2">
            <button
              type="button"
              disabled={busy}
              onClick={saveSchedule}
              className="rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:opacity-50"
            >
              {t("tasks.form.save")}
            </button>
            <button type="button" disabled={busy} onClick={() => editSchedule(undefined)} className={kSecondary}>
              {t("tasks.form.cancel")}
            </button>
          </div>
        </section>
      )}

      {problem && <ErrorBox text={problem} />}
      {reason === "needsPlan" && <p className={kAmber}>{t("tasks.run.needsPlan")}</p>}

      {runs && runs.length > 1 && (
        <div className="flex flex-col gap-1.5">
          <label htmlFor="task-run-pick" className="text-sm font-semibold">
            {t("tasks.result.history")}
          </label>
          <select
            id="task-run-pick"
            value={shownId}
            onChange={(e) => setChosen(e.target.value)}
            className="w-full max-w-md rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm dark:border-stone-600 dark:bg-stone-800"
          >
            {runs.map((run) => (
              <option key={run.id} value={run.id}>
                {runOption(t, run, i18n.language)}
              </option>
            ))}
          </select>
        </div>
      )}

      {runs === undefined ? (
        <p className="text-sm text-ink-muted">{t("tasks.list.loading")}</p>
      ) : runs.length === 0 ? (
        <div className="rounded-lg border border-stone-200 px-4 py-6 text-center text-sm text-ink-muted dark:border-stone-700">
          {t("tasks.result.none")}
        </div>
      ) : (
        view && <RunView run={view} />
      )}
    </div>
  );
}

function runOption(t: (key: string, options?: Record<string, unknown>) => string, run: Run, language: string): string {
  const parts = [runTime(run.started_at, language), run.status ? t(`tasks.status.${run.status}`, { defaultValue: run.status }) : ""];
  if (run.trigger === "schedule") parts.push(t("tasks.result.byScheduleShort"));
  const took = runDuration(t, run.started_at, run.finished_at);
  if (took) parts.push(took);
  return parts.join(" · ");
}
