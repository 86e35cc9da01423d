// A conversation's messages as the backend keeps and sends them, and the images that tools answered.

export interface ToolCall {
  id: string;
  name: string;
  arguments?: Record<string, unknown> | string;
}

export interface Reaction {
  emoji: string;
  by: string;
}

export interface PageMessage {
  role: "user" | "assistant" | "tool";
  content: string;
  ts?: string;
  id?: string;
  agent?: string;
  thread_of?: string;
  reactions?: Reaction[];
  needs_setup?: string;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  name?: string;
  is_error?: boolean;
  raw?: unknown;
  [field: string]: unknown;
}

export interface ToolImage {
  media_type: string;
  data: string;
}

export type Images = Record<string, ToolImage[]>;
