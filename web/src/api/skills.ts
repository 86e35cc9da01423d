// The skills library's routes.
import { apiDelete, apiGet, apiPost, apiPut, seg } from "./client";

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

export const getLibrary = () => apiGet<Library>("/api/v1/skills");
// Answers the library as it stands after the pass; an answer without `skills` means "fetch it again".
export const syncSkills = () => apiPost<Partial<Library>>("/api/v1/skills/sync", {});
export const createSkill = (body: SkillBody) => apiPost<{ name: string }>("/api/v1/skills", body);
export const updateSkill = (name: string, body: SkillBody) => apiPut<unknown>(`/api/v1/skills/${seg(name)}`, body);
export const importSkill = (path: string) => apiPost<{ name: string }>("/api/v1/skills/import", { path });
export const deleteSkill = (name: string) => apiDelete(`/api/v1/skills/${seg(name)}`);
