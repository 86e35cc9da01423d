// Placeholder until the site editor lands.
import type { SiteEntry, SiteKind } from "../config";

export interface SiteEditorProps {
  kind: SiteKind;
  entries: SiteEntry[]; // empty for a new list
  browser: string; // the agent's browser, "" when browser access is off or none is chosen
  hasBrowser: boolean; // browser access on and a browser chosen
  setBrowser: (machine: string) => void; // switches browser access on and sets the browser
  onSave: (entries: SiteEntry[]) => void;
  onClose: () => void;
}

export function SiteEditor(_props: SiteEditorProps) {
  return null;
}
