import { errorText } from "../../api/client";
// Reading the JSON that agents write into the e-mail list and calendar blocks.

export type Problem = { key: string } | { message: string };

export type Parsed<T> = { ok: true; value: T } | { ok: false; problem: Problem };

export function parseJson(text: string): Parsed<unknown> {
  try {
    return { ok: true, value: JSON.parse(text) as unknown };
  } catch (error) {
    return { ok: false, problem: { message: errorText(error) } };
  }
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A text field with something besides white space, else undefined. Numbers count as their decimal text
// where `numbers` is set.
export function textField(value: unknown, options: { trim?: boolean; numbers?: boolean } = {}): string | undefined {
  let text: string | undefined;
  if (typeof value === "string") text = value;
  else if (options.numbers && typeof value === "number" && Number.isFinite(value)) text = String(value);
  if (text === undefined || text.trim() === "") return undefined;
  return options.trim ? text.trim() : text;
}

export function isWebAddress(url: string | undefined): url is string {
  return url !== undefined && /^https?:\/\//i.test(url);
}
