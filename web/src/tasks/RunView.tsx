// One run of a task: its status and times, its recording, its answer or error, and the tool steps it made.
import { useState } from "react";
import { kSecondary } from "../agents/styles";
import type { Run } from "../api/tasks";
import { AgentText } from "../chat/AgentText";
import { StepRow } from "../chat/ToolGroup";
import { bridgePresent, revealPath } from "../platform/bridge";
import { Spinner } from "../ui/icons";
import { StatusChip } from "./StatusChip";
import { modelId, runDuration, runSteps, runTime } from "./taskDetail";
import { useTranslation } from "../i18n";

export function RunView({ run }: { run: Run }) {
  const { t, i18n } = useTranslation();
  const [gone, setGone] = useState(false);
  const when = runTime(run.started_at, i18n.language);
  const line = [
    run.trigger === "schedule" ? t("tasks.result.startedBySchedule", { when }) : t("tasks.result.startedAt", { when }),
    runDuration(t, run.started_at, run.finished_at),
    modelId(run.model),
  ].filter(Boolean);
  const steps = runSteps(run.messages);
  const running = run.status === "running";
  const succeeded = run.status === "succeeded";

  const openRecording = async () => {
    setGone(!(await revealPath(run.recording ?? "").catch(() => false)));
  };

  return (
    <div
      data-run={run.id}
      className="flex max-h-[36rem] flex-col gap-3 overflow-auto rounded-lg border border-stone-200 p-4 dark:border-stone-700"
    >
      <div className="flex flex-wrap items-center gap-2">
        <StatusChip status={run.status} />
        <span className="text-sm text-ink-muted">{line.join(" · ")}</span>
      </div>
      {run.recording && bridgePresent() && (
        <div className="flex flex-wrap items-center gap-2">
          <button type="button" data-track-label="Open recording" onClick={() => void openRecording()} className={kSecondary}>
            {t("tasks.result.openRecording")}
          </button>
          {gone && <span className="text-sm text-amber-700 dark:text-amber-400">{t("tasks.result.recordingGone")}</span>}
        </div>
      )}
      {running && (
        <p className="flex items-center gap-2 text-sm text-stone-600 dark:text-stone-300">
          <Spinner size={14} />
          {t("tasks.result.working")}
        </p>
      )}
      {run.error && (
        <p
          data-error-kind={succeeded ? "note" : "failure"}
          className={`text-sm whitespace-pre-wrap ${succeeded ? "text-ink-muted" : "text-red-700 dark:text-red-400"}`}
        >
          {run.error}
        </p>
      )}
      {run.output ? (
        <div data-track-private="">
          <AgentText text={run.output} bare={false} />
        </div>
      ) : (
        succeeded && <p className="text-sm text-ink-muted">{t("tasks.result.noOutput")}</p>
      )}
      {steps.length > 0 && (
        <details data-track-private="" className="rounded-lg border border-stone-200 px-3 py-2 dark:border-stone-700">
          <summary className="cursor-pointer text-sm">{t("tasks.result.steps", { count: steps.length })}</summary>
          <div className="mt-2">
            {steps.map((step) => (
              <StepRow key={step.id} step={step} />
            ))}
          </div>
        </details>
      )}
    </div>
  );
}
