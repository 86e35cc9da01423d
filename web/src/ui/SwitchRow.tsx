// A setting that is on or off: its title with an information button that shows or hides its help, what the
// row adds under the title, and the switch at the right.
import { useId, useState, type ReactNode } from "react";
import { useTranslation } from "../i18n";
import { Tooltip } from "./Tooltip";

export interface SwitchRowProps {
  title: string;
  trackLabel: string;
  checked: boolean;
  disabled?: boolean;
  // While its change is being saved: the switch keeps the focus (a disabled control would drop it to the
  // page) and is read as unavailable, and presses are ignored until the save answers.
  busy?: boolean;
  onChange: (next: boolean) => void;
  help?: ReactNode;
  children?: ReactNode;
}

export function SwitchRow({ title, trackLabel, checked, disabled = false, busy = false, onChange, help, children }: SwitchRowProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const helpId = useId();
  const about = t("agents.mcp.about", { name: title });
  return (
    <div className="flex items-start gap-3 py-2">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1.5">
          <span className="text-sm font-medium">{title}</span>
          {help && (
            <Tooltip text={about}>
              <button
                type="button"
                aria-label={about}
                aria-expanded={open}
                aria-controls={helpId}
                data-track-label={`${trackLabel} about`}
                onClick={() => setOpen(!open)}
                className="flex size-5 items-center justify-center rounded-full text-ink-muted hover:bg-stone-100 hover:text-stone-600 dark:hover:bg-stone-800 dark:hover:text-stone-300"
              >
                <span
                  aria-hidden="true"
                  className="flex size-3.5 items-center justify-center rounded-full border border-current font-serif text-[10px] leading-none italic"
                >
                  i
                </span>
              </button>
            </Tooltip>
          )}
        </div>
        {help && open && (
          <div id={helpId} className="mt-1 flex flex-col gap-1 text-xs text-ink-muted">
            {help}
          </div>
        )}
        {children}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={title}
        disabled={disabled}
        aria-disabled={busy || undefined}
        aria-busy={busy || undefined}
        data-track-label={trackLabel}
        onClick={() => {
          if (!busy) onChange(!checked);
        }}
        className={`flex h-6 w-11 shrink-0 items-center rounded-full px-0.5 transition-colors disabled:cursor-not-allowed disabled:opacity-50 aria-disabled:cursor-progress aria-disabled:opacity-50 ${checked ? "justify-end bg-primary-600" : "justify-start bg-stone-300 dark:bg-stone-600"}`}
      >
        <span className="size-5 rounded-full bg-white shadow" />
      </button>
    </div>
  );
}
