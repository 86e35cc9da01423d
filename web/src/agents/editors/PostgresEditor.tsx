// Placeholder until the PostgreSQL editor lands.
import type { PostgresEntry } from "../config";

export interface PostgresEditorProps {
  agent: string;
  entry?: PostgresEntry;
  others: PostgresEntry[];
  onSave: (entry: PostgresEntry) => void;
  onClose: () => void;
}

export function PostgresEditor(_props: PostgresEditorProps) {
  return null;
}
