// Placeholder until the skills action row and dialog land.
import type { SkillsLibrary } from "./library";

// "New skill", "Add a folder…", "Sync now", "Open the skills folder", the sync state and the error.
export function SkillActionRow(_props: { logic: SkillsLibrary }) {
  return null;
}

// The skill dialog, shown while `logic.editing` is set.
export function SkillDialog(_props: { logic: SkillsLibrary }) {
  return null;
}
