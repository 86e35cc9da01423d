// The live container-log follows behind log windows.
import { apiGet, apiPost, seg } from "./client";

export interface LogLine {
  seq: number;
  stream: "stdout" | "stderr";
  text: string;
}

export type FollowState = "following" | "ended" | "stopped" | "failed";

export interface FollowAnswer {
  name?: string;
  state: FollowState;
  error?: string | null;
  lines?: LogLine[];
  next: number;
}

// The lines after line number `after`, oldest first, with the follow's state.
export const getFollow = (id: string, after: number) => apiGet<FollowAnswer>(`/api/v1/docker/follows/${seg(id)}?after=${after}`);

export const stopFollow = (id: string) => apiPost<unknown>(`/api/v1/docker/follows/${seg(id)}/stop`, {});
