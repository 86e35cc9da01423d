// The trigger of a task as the schedule editor holds it and writes it, and the one-line summary of a trigger.
import { clockText, storedInstant, storedMomentText } from "../../i18n/dates";
import type { TFunction } from "i18next";
import type { Trigger } from "../../api/tasks";

export type ScheduleKind = "manual" | "once" | "recurring";

export const kScheduleKinds: readonly ScheduleKind[] = ["manual", "once", "recurring"];

export function scheduleKind(trigger: Trigger | null | undefined): ScheduleKind {
  return trigger?.type === "once" || trigger?.type === "recurring" ? trigger.type : "manual";
}

export type Repeat = "minutes" | "hours" | "daily" | "weekly";
export const kRepeats: readonly Repeat[] = ["minutes", "hours", "daily", "weekly"];

export interface ScheduleState {
  kind: ScheduleKind;
  local: string; // "YYYY-MM-DDTHH:MM" in the computer's time, or ""
  repeat: string;
  every: string;
  time: string; // the time of day as typed; see readClock
  days: number[];
}

const pad = (n: number) => String(n).padStart(2, "0");

// The local wall-clock text of an instant, as a date-and-time field holds it; "" when unreadable.
export function localText(at: unknown): string {
  if (typeof at !== "string" || at === "") return "";
  const d = storedInstant(at);
  if (!d) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function editorState(trigger: Trigger | null | undefined): ScheduleState {
  const repeat = typeof trigger?.repeat === "string" ? trigger.repeat : "daily";
  const every = trigger?.every;
  const days = Array.isArray(trigger?.days) ? trigger.days.filter((d): d is number => typeof d === "number") : null;
  return {
    kind: scheduleKind(trigger),
    local: localText(trigger?.at),
    repeat,
    every: every === undefined || every === null ? (repeat === "hours" ? "1" : "30") : String(every),
    time: typeof trigger?.time === "string" ? trigger.time : "09:00",
    days: days ?? [1, 2, 3, 4, 5],
  };
}

// A problem with a trigger, shown with the fields of the kind it belongs to and only there.
export interface ScheduleProblem {
  kind: ScheduleKind;
  text: string;
}

// The table key of what a trigger still lacks before it is worth sending: a timer needs its date and time,
// a daily or weekly schedule a time of day it could read.
export function missingPart(trigger: Trigger): string | undefined {
  if (trigger.type === "once" && !trigger.at) return "tasks.schedule.needsTime";
  if (trigger.type === "recurring" && "time" in trigger && !trigger.time) return "tasks.schedule.badClock";
  return undefined;
}

// Full-width digits and colon, as a Japanese or Chinese input method types them.
const narrow = (text: string) => text.replace(/[\uFF10-\uFF19\uFF1A]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xfee0));

// A time of day as a person types it, as "HH:MM" (24-hour); undefined when it is not one. Read: "15:17",
// "15.17", "15h17", "1517", "915", "9", "3:05 pm", "3pm", "12 am"; digits alone are hours when one or two
// long, else hours and two digits of minutes.
export function readClock(typed: string): string | undefined {
  const text = narrow(typed).trim().toLowerCase().replace(/\s+/g, " ");
  const found = /^(\d{1,2})(?:(?:[:.h]| ?h ?)(\d{2})|(\d{2}))?h? ?(a|p|am|pm|a\.m\.|p\.m\.)?$/.exec(text);
  if (!found) return undefined;
  let hours = Number(found[1]);
  const minutes = Number(found[2] ?? found[3] ?? "0");
  const half = found[4]?.[0];
  if (minutes > 59) return undefined;
  if (half) {
    if (hours < 1 || hours > 12) return undefined;
    hours = (hours % 12) + (half === "p" ? 12 : 0);
  } else if (hours > 23) return undefined;
  return `${pad(hours)}:${pad(minutes)}`;
}

export function triggerOf(state: ScheduleState): Trigger {
  if (state.kind === "manual") return { type: "manual" };
  if (state.kind === "once") {
    // A date-time text without an offset reads as the computer's local time.
    const at = state.local === "" ? NaN : new Date(state.local).getTime();
    return { type: "once", at: Number.isNaN(at) ? "" : new Date(at).toISOString() };
  }
  if (state.repeat === "minutes" || state.repeat === "hours") {
    return { type: "recurring", repeat: state.repeat, every: Number(state.every) };
  }
  // A time that cannot be read is sent as none, which missingPart names.
  const time = readClock(state.time) ?? "";
  if (state.repeat === "daily") return { type: "recurring", repeat: "daily", time };
  return { type: "recurring", repeat: state.repeat, time, days: state.days };
}

// Short weekday names in `language`, Monday first: 1 to 7 January 2024 began on a Monday.
export function weekdayNames(language: string): string[] {
  const format = new Intl.DateTimeFormat(language, { weekday: "short", timeZone: "UTC" });
  return [1, 2, 3, 4, 5, 6, 7].map((day) => format.format(new Date(Date.UTC(2024, 0, day))));
}

export function scheduleSummary(t: TFunction, trigger: Trigger | null | undefined, language: string): string {
  const kind = scheduleKind(trigger);
  if (kind === "manual") return t("tasks.schedule.summary.manual");
  if (kind === "once") {
    const at = typeof trigger?.at === "string" ? trigger.at : "";
    const when = storedMomentText(at, language) ?? at;
    return t("tasks.schedule.summary.once", { when });
  }
  const repeat = trigger?.repeat;
  const time = typeof trigger?.time === "string" ? clockText(trigger.time, language) : "";
  if (repeat === "minutes" || repeat === "hours") {
    return t(`tasks.schedule.summary.${repeat}`, { count: Number(trigger?.every ?? 0) });
  }
  if (repeat === "daily") return t("tasks.schedule.summary.daily", { time });
  const names = weekdayNames(language);
  const days = Array.isArray(trigger?.days) ? trigger.days : [];
  const shown = days.map((d) => (typeof d === "number" && names[d - 1]) || String(d)).join(", ");
  return t("tasks.schedule.summary.weekly", { days: shown, time });
}
