// What the Connections tab reads out of its answers: relative times, whether a failed desktop list still
// proves the cloud reachable, the words and colours of machine states, and which buttons a browser gets.
import { HttpError, NotFoundError, UnauthorizedError } from "../../api/client";
import type { ProbeStatus, RemoteMachine } from "../../api/probe";

export const kMachinesPollMs = 3000;
export const kDesktopsPollMs = 30_000;

const kUnits: [Intl.RelativeTimeFormatUnit, number][] = [
  ["day", 86_400],
  ["hour", 3_600],
  ["minute", 60],
];

// Cloud times carry microseconds, which not every engine's date parser takes: keep milliseconds.
function parseTime(text: string): number {
  return Date.parse(text.replace(/(\.\d{3})\d+/, "$1"));
}

// "2 hours ago", "yesterday", "in 5 minutes" or "this minute" in `language`; undefined for a time that does not
// read as one.
export function relativeTime(when: string, now: number, language: string): string | undefined {
  const at = parseTime(when);
  if (Number.isNaN(at)) return undefined;
  const seconds = Math.trunc((at - now) / 1000);
  const format = new Intl.RelativeTimeFormat(language, { numeric: "auto" });
  for (const [unit, size] of kUnits) {
    // Math.round would give -0 for small negative values, which the formatter reads as the past.
    if (Math.abs(seconds) >= size) return format.format(Math.round(seconds / size) || 0, unit);
  }
  return format.format(0, "minute");
}

// A failed desktop list still proves the cloud answered when the backend says so: not signed in, a 4xx, or
// the backend's 502 for a cloud answer it could not use. Anything else (a 503, a 500, no answer) does not.
export function cloudAnswered(error: unknown): boolean {
  if (error instanceof UnauthorizedError || error instanceof NotFoundError) return true;
  if (error instanceof HttpError) return (error.status >= 400 && error.status <= 499) || error.status === 502;
  return false;
}

export type Tone = "green" | "grey" | "amber" | "none";

export function desktopTone(status: string | undefined): Tone {
  if (status === "running") return "green";
  if (status === "closed") return "grey";
  if (status === "offline") return "amber";
  return "none";
}

const kMachineStates: Record<string, [string, Tone]> = {
  connected: ["connected", "green"],
  connecting: ["connecting", "grey"],
  unreachable: ["unreachable", "amber"],
  auth_failed: ["authFailed", "amber"],
  fingerprint_mismatch: ["fingerprintMismatch", "amber"],
  replaced: ["replaced", "amber"],
  stopped: ["stopped", "amber"],
};

// The state's text key (under settings.machines.state), or undefined when the word is shown as it is.
export function machineState(state: string | undefined): { key?: string; tone: Tone } {
  const known = kMachineStates[state ?? ""];
  return known ? { key: known[0], tone: known[1] } : { tone: "amber" };
}

// The machine's kind line for anything but a browser probe: its host name, system and architecture.
export function machineDetail(info: RemoteMachine["info"]): string {
  return [info?.hostname, info?.os, info?.arch].filter((part) => typeof part === "string" && part !== "").join(" · ");
}

// The extension's control state from the probe's last status report. The probe host nests it under
// "extension"; a report that carries the two members at its top is read as well.
export function probeHealth(health: RemoteMachine["health"]): { paused: boolean; pending: number } {
  const nested = health?.extension;
  const source = typeof nested === "object" && nested !== null ? (nested as Record<string, unknown>) : (health ?? {});
  const pending = source.pending_approvals;
  return {
    paused: source.paused === true,
    pending: typeof pending === "number" && Number.isInteger(pending) ? pending : 0,
  };
}

// The buttons a browser gets: set up when it has no connection here, else uninstall, with repair first
// when its registration or pairing is gone.
export function browserButtons(status: ProbeStatus | undefined): ("setUp" | "repair" | "uninstall")[] {
  if (status?.present !== true) return ["setUp"];
  return status.installed === true && status.paired === true ? ["uninstall"] : ["repair", "uninstall"];
}
