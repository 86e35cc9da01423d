// Routes of the tool editors: the Docker containers and their files, the PostgreSQL connection test and the
// browser's bookmark suggestions.
import type { PostgresEntry } from "./agents";
import { apiGet, apiPost, seg } from "./client";

export interface Container {
  id: string;
  name: string;
  image: string;
  state: string;
}
export const getContainers = () => apiGet<{ containers?: Container[] }>("/api/v1/docker/containers");

export interface ContainerFile {
  name: string;
  type: string; // "directory", "symlink" or a kind of file
}
export const getContainerFiles = (container: string, path: string) =>
  apiGet<{ entries?: ContainerFile[] }>(`/api/v1/docker/containers/${seg(container)}/files?path=${encodeURIComponent(path)}`);

export const testPostgres = (agent: string, connection: PostgresEntry) =>
  apiPost<{ version?: string; warning?: string }>("/api/v1/config/postgres/test", { agent, connection });

export interface BookmarkSuggestion {
  url: string;
  description: string;
}
export const getBookmarkSuggestions = (machine: string, kind: string) =>
  apiGet<{ suggestions?: BookmarkSuggestion[] }>(
    `/api/v1/config/bookmark-suggestions?machine=${encodeURIComponent(machine)}&kind=${encodeURIComponent(kind)}`,
  );
