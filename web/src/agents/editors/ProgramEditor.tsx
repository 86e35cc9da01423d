// Placeholder until the program editors land.
import type { ProgramEntry } from "../config";

export interface ProgramEditorProps {
  kind: "local" | "container";
  entry?: ProgramEntry; // none for a new tool
  others: ProgramEntry[]; // the list's other entries, for the name check
  onSave: (entry: ProgramEntry) => void;
  onClose: () => void;
}

export function ProgramEditor(_props: ProgramEditorProps) {
  return null;
}
