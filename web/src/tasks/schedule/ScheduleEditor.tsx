// The editor of a task's trigger, the icon of its kind and its one-line summary. The editor checks nothing
// beyond its fields' own limits: the backend refuses a trigger out of range and the run tab shows why.
import { useId, useState } from "react";
import type { Trigger } from "../../api/tasks";
import { kField, kHelp } from "../../agents/styles";
import { ErrorBox } from "../../ui/ErrorBox";
import { RadioGroup } from "../../ui/RadioGroup";
import { Icon, LabelledIcon, type IconName } from "../../ui/icons";
import {
  editorState,
  kRepeats,
  kScheduleKinds,
  scheduleKind,
  readClock,
  triggerOf,
  weekdayNames,
  type ScheduleKind,
  type ScheduleProblem,
  type ScheduleState,
} from "./schedule";
import { useTranslation } from "../../i18n";

export { missingPart, scheduleKind, scheduleSummary, type ScheduleProblem } from "./schedule";

// The icon of each schedule kind.
export const kKindIcons: Record<ScheduleKind, IconName> = { manual: "hand", once: "alarm", recurring: "repeat" };

export function KindIcon({
  trigger,
  size = 14,
  className = "",
}: {
  trigger: Trigger | null | undefined;
  size?: number;
  className?: string;
}) {
  const { t } = useTranslation();
  const kind = scheduleKind(trigger);
  const name = t(`tasks.kind.${kind}`);
  return <LabelledIcon name={kKindIcons[kind]} label={name} size={size} className={className} />;
}

export interface ScheduleEditorProps {
  trigger: Trigger | null | undefined;
  onChange: (trigger: Trigger) => void; // a complete new trigger after every change
  disabled?: boolean;
  problem?: ScheduleProblem; // shown only while its kind is the one chosen
}

// The settings form's field look, sized by its content so that the fields sit in one line with their words.
const kInline = kField.replace("w-full ", "");
const kChoice =
  "flex flex-1 items-center justify-center gap-2 rounded-md border px-3 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50";
const kChosen = "border-primary-600 bg-primary-600 text-white";
const kUnchosen = "border-stone-300 text-stone-700 hover:bg-stone-100 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800";

// The trigger given is read once, when the editor is made; afterwards the editor's own state leads.
export function ScheduleEditor({ trigger, onChange, disabled = false, problem }: ScheduleEditorProps) {
  const { t, i18n } = useTranslation();
  const [state, setState] = useState(() => editorState(trigger));
  const change = (patch: Partial<ScheduleState>) => {
    const next = { ...state, ...patch };
    setState(next);
    onChange(triggerOf(next));
  };
  const names = weekdayNames(i18n.language);
  const toggleDay = (day: number) =>
    change({ days: state.days.includes(day) ? state.days.filter((d) => d !== day) : [...state.days, day].sort((a, b) => a - b) });

  return (
    <div className="flex flex-col gap-3">
      <RadioGroup
        label={t("tasks.schedule.title")}
        choices={kScheduleKinds.map((kind) => ({
          key: kind,
          content: (
            <>
              <Icon name={kKindIcons[kind]} size={14} />
              {t(`tasks.kind.${kind}`)}
            </>
          ),
        }))}
        chosen={state.kind}
        onChoose={(kind) => change({ kind })}
        disabled={disabled}
        className="flex gap-2"
        choiceClassName={(chosen) => `${kChoice} ${chosen ? kChosen : kUnchosen}`}
      />

      {state.kind === "manual" && <p className={kHelp}>{t("tasks.schedule.manualHelp")}</p>}

      {state.kind === "once" && (
        <>
          <input
            type="datetime-local"
            aria-label={t("tasks.schedule.at")}
            value={state.local}
            disabled={disabled}
            className={`${kInline} self-start`}
            onChange={(e) => change({ local: e.target.value })}
          />
          <p className={kHelp}>{t("tasks.schedule.onceHelp")}</p>
        </>
      )}

      {state.kind === "recurring" && (
        <>
          <div className="flex flex-wrap items-center gap-2 text-sm">
            <select
              aria-label={t("tasks.schedule.repeat")}
              value={state.repeat}
              disabled={disabled}
              className={kInline}
              onChange={(e) => {
                const repeat = e.target.value;
                const every = repeat === "minutes" ? "30" : repeat === "hours" ? "1" : state.every;
                change({ repeat, every });
              }}
            >
              {kRepeats.map((repeat) => (
                <option key={repeat} value={repeat}>
                  {t(`tasks.schedule.repeats.${repeat}`)}
                </option>
              ))}
            </select>
            {(state.repeat === "minutes" || state.repeat === "hours") && (
              <>
                <span>{t("tasks.schedule.every")}</span>
                <input
                  type="number"
                  aria-label={t("tasks.schedule.every")}
                  value={state.every}
                  disabled={disabled}
                  min={state.repeat === "minutes" ? 5 : 1}
                  max={state.repeat === "minutes" ? 1440 : 168}
                  className={`${kInline} w-[6rem]`}
                  onChange={(e) => change({ every: e.target.value })}
                />
                <span>{t(`tasks.schedule.units.${state.repeat}`)}</span>
              </>
            )}
            {state.repeat !== "minutes" && state.repeat !== "hours" && (
              <>
                <span>{t("tasks.schedule.atTime")}</span>
                <ClockField value={state.time} disabled={disabled} onChange={(time) => change({ time })} />
              </>
            )}
          </div>
          {state.repeat === "weekly" && (
            <div role="group" aria-label={t("tasks.schedule.days")} className="flex flex-wrap gap-1.5">
              {names.map((name, i) => {
                const on = state.days.includes(i + 1);
                return (
                  <button
                    key={i}
                    type="button"
                    aria-pressed={on}
                    disabled={disabled}
                    onClick={() => toggleDay(i + 1)}
                    className={`min-w-[3rem] rounded-md border px-2 py-1 text-sm disabled:opacity-50 ${on ? kChosen : kUnchosen}`}
                  >
                    {name}
                  </button>
                );
              })}
            </div>
          )}
          <p className={kHelp}>{t("tasks.schedule.recurringHelp")}</p>
        </>
      )}

      {problem && problem.kind === state.kind && <ErrorBox text={problem.text} />}
    </div>
  );
}

// The time of day as text: an engine's own time field may not move on from the hours to the minutes as digits
// are typed ("1517" would give 17:00), so the digits are read here, in any of the ways readClock takes. A
// time that cannot be read is said under the field once the person leaves it, and written out as HH:MM
// when it can.
function ClockField({ value, disabled, onChange }: { value: string; disabled: boolean; onChange: (text: string) => void }) {
  const { t } = useTranslation();
  const [left, setLeft] = useState(false);
  const errorId = useId();
  const wrong = left && readClock(value) === undefined;
  return (
    <span className="flex flex-col gap-1">
      <input
        type="text"
        inputMode="text"
        autoComplete="off"
        spellCheck={false}
        aria-label={t("tasks.schedule.time")}
        aria-invalid={wrong || undefined}
        aria-describedby={wrong ? errorId : undefined}
        placeholder="15:30"
        value={value}
        disabled={disabled}
        className={`${kInline} w-[7rem]`}
        onChange={(e) => onChange(e.target.value)}
        onBlur={() => {
          setLeft(true);
          const read = readClock(value);
          if (read !== undefined && read !== value) onChange(read);
        }}
      />
      {wrong && (
        <span id={errorId} className="text-xs text-red-700 dark:text-red-400">
          {t("tasks.schedule.badClock")}
        </span>
      )}
    </span>
  );
}
