// Placeholder until the schedule editor lands: the editor of a task's trigger, the icon of its kind and
// its one-line summary.
import type { TFunction } from "i18next";
import type { Trigger } from "../../api/tasks";

export type ScheduleKind = "manual" | "once" | "recurring";

export function scheduleKind(trigger: Trigger | null | undefined): ScheduleKind {
  return trigger?.type === "once" || trigger?.type === "recurring" ? trigger.type : "manual";
}

export interface ScheduleEditorProps {
  trigger: Trigger | null | undefined;
  onChange: (trigger: Trigger) => void; // a complete new trigger after every change
  disabled?: boolean;
}

export function ScheduleEditor(_props: ScheduleEditorProps) {
  return null;
}

export function KindIcon(_props: { trigger: Trigger | null | undefined; size?: number; className?: string }) {
  return null;
}

export function scheduleSummary(_t: TFunction, _trigger: Trigger | null | undefined, _language: string): string {
  return "";
}
