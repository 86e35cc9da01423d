// The one way screens reach the backend's routes: through the shell's bridge when there is one, else by
// same-origin web requests. Error answers become the page's error kinds.
import { bridgePresent, bridgeRequest } from "../platform/bridge";

export const kSetupCodes = ["no_model", "no_key", "agent_offline", "no_cloud_key"] as const;
export type SetupCode = (typeof kSetupCodes)[number];

export class UnauthorizedError extends Error {
  readonly kind = "unauthorized";
  constructor() {
    super("Unauthorized");
    this.name = "UnauthorizedError";
  }
}

export class NotFoundError extends Error {
  readonly kind = "not_found";
  constructor(message: string) {
    super(message);
    this.name = "NotFoundError";
  }
}

export class SetupError extends Error {
  readonly kind = "setup";
  constructor(
    message: string,
    readonly code: SetupCode,
  ) {
    super(message);
    this.name = "SetupError";
  }
}

export class ConflictError extends Error {
  readonly kind = "conflict";
  constructor(
    message: string,
    readonly detail?: Record<string, unknown>,
    readonly cloud?: string, // "conflict" when the save was based on a copy that changed since
  ) {
    super(message);
    this.name = "ConflictError";
  }
}

// Whether a save was refused because the copy it was based on changed since (elsewhere, or in another
// window): the person reloads the item and tries again.
export const isStale = (error: unknown) => error instanceof ConflictError && error.cloud === "conflict";

// Any other failed answer. The message is the backend's sentence as it is, for the person to read; the
// status is kept beside it for the screens and usage events that branch on it.
export class HttpError extends Error {
  readonly kind = "http";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "HttpError";
  }
}

export interface ErrorAnswer {
  message: string;
  code?: string;
  detail?: Record<string, unknown>;
  cloud?: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The message of an error answer, with its code and object detail when it has them.
export function readErrorText(status: number, text: string): ErrorAnswer {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (isObject(body)) {
    const detail = body.detail;
    const code = typeof body.code === "string" ? body.code : undefined;
    const cloud = typeof body.cloud === "string" ? { cloud: body.cloud } : {};
    if (typeof detail === "string") {
      return { message: detail, code, ...cloud };
    }
    if (isObject(detail)) {
      return {
        message: typeof detail.message === "string" ? detail.message : `HTTP ${status}`,
        code,
        detail,
        ...cloud,
      };
    }
  }
  return { message: text === "" ? `HTTP ${status}` : text };
}

function isSetupCode(code: string | undefined): code is SetupCode {
  return (kSetupCodes as readonly string[]).includes(code ?? "");
}

// Throws the error kind of a failed answer; does nothing for a 2xx answer.
export async function throwForStatus(response: Response, method: string): Promise<void> {
  const status = response.status;
  if (status >= 200 && status <= 299) return;
  if (status === 401) throw new UnauthorizedError();
  const answer = readErrorText(status, await response.text());
  if (status === 404) throw new NotFoundError(answer.message);
  if (status === 409 && method.toUpperCase() !== "GET") {
    if (isSetupCode(answer.code)) throw new SetupError(answer.message, answer.code);
    throw new ConflictError(answer.message, answer.detail, answer.cloud);
  }
  throw new HttpError(answer.message, status);
}

// The status of a failed answer that is not one of the kinds above, or null.
export function statusOfError(error: unknown): number | null {
  return error instanceof HttpError ? error.status : null;
}

export interface FetchOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
}

export async function apiFetch(path: string, options: FetchOptions = {}): Promise<Response> {
  const method = (options.method ?? "GET").toUpperCase();
  let response: Response;
  if (bridgePresent()) {
    response = await bridgeRequest(method, path, options.body);
  } else {
    const headers: Record<string, string> = { Accept: "application/json" };
    if (options.body !== undefined) headers["Content-Type"] = "application/json";
    response = await fetch(path, {
      method,
      body: options.body,
      headers: { ...headers, ...options.headers },
      credentials: "same-origin",
    });
  }
  if (response.status === 401) throw new UnauthorizedError();
  return response;
}

async function call(method: string, path: string, value?: unknown): Promise<Response> {
  const body = value === undefined ? undefined : JSON.stringify(value);
  const response = await apiFetch(path, { method, body });
  await throwForStatus(response, method);
  return response;
}

async function json<T>(response: Response): Promise<T> {
  return JSON.parse(await response.text()) as T;
}

export async function apiGet<T>(path: string): Promise<T> {
  return json<T>(await call("GET", path));
}

export async function apiPost<T>(path: string, value: unknown): Promise<T> {
  return json<T>(await call("POST", path, value));
}

export async function apiPut<T>(path: string, value: unknown): Promise<T> {
  return json<T>(await call("PUT", path, value));
}

export async function apiDelete(path: string): Promise<void> {
  await call("DELETE", path);
}

export async function apiDeleteJson<T>(path: string): Promise<T> {
  return json<T>(await call("DELETE", path));
}

// Errors as values for screens that branch on the kind.
export type Result<T> = { ok: true; data: T } | { ok: false; error: Error };

export async function attempt<T>(run: () => Promise<T>): Promise<Result<T>> {
  try {
    return { ok: true, data: await run() };
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error : new Error(String(error)) };
  }
}

export const seg = (value: string) => encodeURIComponent(value);

// The sentence of a failure: an error's message, or whatever was thrown as text.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
