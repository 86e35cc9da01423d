// Placeholder until the Tools tab lands.
import type { EditedValues, SetValues } from "../config";

export interface ToolsTabProps {
  values: EditedValues;
  set: SetValues;
  agent: string;
  canEdit: boolean;
  inCloud: boolean; // the agent's home is "cloud"
}

export function ToolsTab(_props: ToolsTabProps) {
  return null;
}
