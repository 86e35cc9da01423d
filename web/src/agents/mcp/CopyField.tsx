// A value to hand to another program: a small label, the value on one line, and a button that copies it.
import { useEffect, useId, useState } from "react";
import { Icon } from "../../ui/icons";
import { copyText } from "../../platform/bridge";
import { useTranslation } from "../../i18n";

export const kCopiedMs = 2000;

export function CopyField({ label, value, trackLabel }: { label: string; value: string; trackLabel: string }) {
  const { t } = useTranslation();
  // Counts the copies, so that copying again shows "Copied" for the full time anew; 0 shows "Copy".
  const [copied, setCopied] = useState(0);
  const labelId = useId();
  useEffect(() => {
    if (copied === 0) return;
    const timer = window.setTimeout(() => setCopied(0), kCopiedMs);
    return () => window.clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    // A failed write leaves the button as it was.
    if (await copyText(value)) setCopied((n) => n + 1);
  };
  return (
    <div role="group" aria-labelledby={labelId} className="flex flex-col gap-1">
      <span id={labelId} className="text-xs text-ink-muted">
        {label}
      </span>
      <div className="flex items-center gap-2">
        <code className="min-w-0 flex-1 overflow-x-auto rounded-md border border-stone-200 bg-stone-50 px-2 py-1 font-mono text-xs whitespace-nowrap dark:border-stone-700 dark:bg-stone-900">
          {value}
        </code>
        <button
          type="button"
          data-track-label={trackLabel}
          onClick={() => void copy()}
          className="flex shrink-0 items-center gap-1 rounded-md border border-stone-300 px-2 py-1 text-xs hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-800"
        >
          <Icon name={copied > 0 ? "check" : "copy"} size={14} />
          {copied > 0 ? t("agents.mcp.copied") : t("agents.mcp.copy")}
        </button>
      </div>
    </div>
  );
}
