// Placeholder until the set-up steps land.
import type { ProbeStatus } from "../api/probe";

export interface SetupStepsProps {
  status: ProbeStatus;
  onDone: (machine: string) => void;
  waitingKey?: string; // the waiting note's key; agents.browserSetup.waiting by default
}

export function SetupSteps(_props: SetupStepsProps) {
  return null;
}
