// The tool calls between two texts of an agent's run: one row per call, folded into a box when there are
// several, with the images the tools returned under it.
import { useState } from "react";
import { Icon } from "../ui/icons";
import { showToast } from "../ui/toasts";
import { saveBlob } from "../platform/bridge";
import { track } from "../usage/usage";
import { ToolOutput } from "./text/ToolOutput";
import { imageFileName, stepState, toolNames, type StepState, type ToolImage, type ToolStep } from "./toolSteps";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

const kDots: Record<StepState, string> = {
  ok: "bg-green-500",
  error: "bg-red-500",
  pending: "bg-stone-400",
};

function Chevron({ open }: { open: boolean }) {
  return (
    <span className={`inline-flex transition-transform ${open ? "rotate-90" : ""}`}>
      <Icon name="chevron" size={12} />
    </span>
  );
}

export function StepRow({ step }: { step: ToolStep }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const state = stepState(step);
  return (
    <div>
      <button
        aria-expanded={open}
        disabled={!step.result}
        data-track-label="Chat tool call"
        onClick={() => setOpen(!open)}
        className="flex w-full items-center gap-2 rounded px-1 py-0.5 text-left text-xs enabled:hover:bg-stone-100 dark:enabled:hover:bg-stone-800"
      >
        <span className="inline-flex w-3 shrink-0 justify-center text-ink-muted">{step.result && <Chevron open={open} />}</span>
        <span data-state={state} className={`size-2 shrink-0 rounded-full ${kDots[state]}`} />
        <span className="truncate font-mono">{step.name}</span>
        {state === "error" && <span className="text-red-700 dark:text-red-400">{t("toolSteps.failed")}</span>}
        {state === "pending" && <span className="text-ink-muted">{t("toolSteps.notRun")}</span>}
      </button>
      {open && step.result && (
        <div className="mt-1 mb-2 ml-5">
          <ToolOutput content={step.result.content} />
        </div>
      )}
    </div>
  );
}

function download(image: ToolImage, filename: string) {
  const link = document.createElement("a");
  link.href = `data:${image.media_type};base64,${image.data}`;
  link.download = filename;
  link.click();
}

async function saveImage(tool: string, image: ToolImage, savedText: (path: string) => string) {
  const filename = imageFileName(tool, image.media_type, new Date());
  track("Chat Image Saved");
  try {
    const result = await saveBlob(filename, image.data);
    if (result.saved) showToast({ kind: "success", text: savedText(result.path) });
  } catch {
    download(image, filename);
  }
}

function Thumbnail({ tool, image }: { tool: string; image: ToolImage }) {
  const { t } = useTranslation();
  const [full, setFull] = useState(false);
  return (
    <div className={`relative ${full ? "w-full" : ""}`}>
      <Tooltip text={full ? t("toolSteps.toSmall") : t("toolSteps.toFull")}>
        <button
          data-track-label="Chat image"
          onClick={() => setFull(!full)}
          className="block overflow-hidden rounded-md border border-stone-200 dark:border-stone-700"
        >
          <img
            src={`data:${image.media_type};base64,${image.data}`}
            alt={t("toolSteps.imageAlt", { tool })}
            className={full ? "w-full" : "max-h-48 max-w-80"}
          />
        </button>
      </Tooltip>
      <Tooltip text={t("toolSteps.save")}>
        <button
          aria-label={t("toolSteps.save")}
          data-track-label="Save chat image"
          onClick={() => void saveImage(tool, image, (path) => t("toolSteps.saved", { path }))}
          className="absolute top-1 right-1 rounded bg-white/85 p-1 text-stone-700 shadow hover:bg-white dark:bg-stone-900/85 dark:text-stone-200"
        >
          <Icon name="download" size={14} />
        </button>
      </Tooltip>
    </div>
  );
}

function Images({ steps }: { steps: ToolStep[] }) {
  const shown = steps.flatMap((step) => (step.images ?? []).map((image, i) => ({ key: `${step.id}:${i}`, tool: step.name, image })));
  if (shown.length === 0) return null;
  return (
    <div className="mt-2 flex flex-wrap gap-2">
      {shown.map(({ key, tool, image }) => (
        <Thumbnail key={key} tool={tool} image={image} />
      ))}
    </div>
  );
}

export function ToolGroup({ steps }: { steps: ToolStep[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  if (steps.length === 1) {
    return (
      <div className="my-1">
        <StepRow step={steps[0]} />
        <Images steps={steps} />
      </div>
    );
  }
  const failed = steps.filter((s) => stepState(s) === "error").length;
  return (
    <div className="my-1">
      <div className="rounded-lg border border-stone-200 dark:border-stone-700">
        <button
          aria-expanded={open}
          data-track-label="Chat tool group"
          onClick={() => setOpen(!open)}
          className="flex w-full items-center gap-2 px-2 py-1 text-left text-xs hover:bg-stone-100 dark:hover:bg-stone-800"
        >
          <span className="text-ink-muted">
            <Chevron open={open} />
          </span>
          <span className="shrink-0">{t("toolSteps.used", { count: steps.length })}</span>
          {failed > 0 && <span className="shrink-0 text-red-700 dark:text-red-400">· {t("toolSteps.failedCount", { count: failed })}</span>}
          {!open && <span className="min-w-0 truncate font-mono text-ink-muted">{toolNames(steps).join(", ")}</span>}
        </button>
        {open && (
          <div className="border-t border-stone-200 px-2 py-1 dark:border-stone-700">
            {steps.map((step) => (
              <StepRow key={step.id} step={step} />
            ))}
          </div>
        )}
      </div>
      <Images steps={steps} />
    </div>
  );
}
