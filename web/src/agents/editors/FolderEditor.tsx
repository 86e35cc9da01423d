// Placeholder until the folder editor lands.
import type { FolderEntry } from "../config";

export interface FolderEditorProps {
  entry?: FolderEntry;
  others: FolderEntry[];
  onSave: (entry: FolderEntry) => void;
  onClose: () => void;
}

export function FolderEditor(_props: FolderEditorProps) {
  return null;
}
