// Placeholder until the Skills tab lands.
export interface SkillsTabProps {
  skills: string[];
  setSkills: (names: string[]) => void;
  canEdit: boolean;
}

export function SkillsTab(_props: SkillsTabProps) {
  return null;
}
