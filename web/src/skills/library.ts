// Placeholder until the skills library logic lands: the library, its sync state and the actions that the
// Skills tab and the Skills library screen share.
export interface SkillScript {
  name: string;
  command: string;
  description: string;
}

export interface Skill {
  name: string;
  description?: string;
  instructions?: string;
  path?: string;
  files?: { local_only?: boolean }[];
  scripts?: SkillScript[];
  error?: string | null;
}

export interface SyncState {
  status?: string;
  at?: string | null;
  errors?: { name?: string }[];
}

export interface Library {
  skills: Skill[];
  path?: string;
  sync?: SyncState | null;
}

export interface SkillBody {
  name?: string; // new skills only
  description: string;
  instructions: string;
  scripts: SkillScript[];
}

export interface SkillsLibrary {
  library?: Library;
  error?: string;
  syncing: boolean;
  editing?: "new" | Skill;
  setEditing: (skill: "new" | Skill | undefined) => void;
  sync: () => Promise<void>;
  addFolder: () => Promise<void>;
  remove: (skill: Skill) => Promise<void>;
  save: (body: SkillBody) => Promise<void>; // throws the failure, which the dialog shows
  reveal: (path: string) => void;
}

// Loads the library and synchronises it when first used. `made` gets the name of a skill made or
// imported, `deleted` the name of a deleted one.
export function useSkillsLibrary(_callbacks: { made?: (name: string) => void; deleted?: (name: string) => void } = {}): SkillsLibrary {
  return {
    syncing: false,
    setEditing: () => undefined,
    sync: async () => undefined,
    addFolder: async () => undefined,
    remove: async () => undefined,
    save: async () => undefined,
    reveal: () => undefined,
  };
}
