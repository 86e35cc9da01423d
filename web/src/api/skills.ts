// The skills library's routes.
import { apiDelete, apiGet, apiPost, apiPut, seg } from "./client";
import type { Library, SkillBody } from "../skills/library";

export const getLibrary = () => apiGet<Library>("/api/v1/skills");
// Answers the library as it stands after the pass; an answer without `skills` means "fetch it again".
export const syncSkills = () => apiPost<Partial<Library>>("/api/v1/skills/sync", {});
export const createSkill = (body: SkillBody) => apiPost<{ name: string }>("/api/v1/skills", body);
export const updateSkill = (name: string, body: SkillBody) => apiPut<unknown>(`/api/v1/skills/${seg(name)}`, body);
export const importSkill = (path: string) => apiPost<{ name: string }>("/api/v1/skills/import", { path });
export const deleteSkill = (name: string) => apiDelete(`/api/v1/skills/${seg(name)}`);
