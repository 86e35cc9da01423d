// Placeholder until the set-up dialog lands.
import type { ProbeStatus } from "../api/probe";

export interface BrowserSetupDialogProps {
  status: ProbeStatus;
  onDone: (machine: string) => void;
  onCancel: () => void;
}

export function BrowserSetupDialog(_props: BrowserSetupDialogProps) {
  return null;
}
