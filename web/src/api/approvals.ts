// The tool calls that wait for the person's decision.
import { apiGet, apiPost, seg } from "./client";

export interface WaitingApproval {
  id: string;
  pack: string;
  tool: string;
  arguments: string;
}

export type ApprovalDecision = "once" | "for_a_while" | "deny";

// Oldest first.
export const getApprovals = () => apiGet<{ approvals?: WaitingApproval[] }>("/api/v1/approvals").then((answer) => answer.approvals ?? []);

export const answerApproval = (id: string, decision: ApprovalDecision) => apiPost<unknown>(`/api/v1/approvals/${seg(id)}`, { decision });
