// The "email-list" block: a list of e-mails, or {title, emails}.
import { isObject, parseJson, textField, type Parsed } from "./blockJson";

export interface Email {
  subject: string;
  from?: string;
  date?: string;
  snippet?: string;
  body?: string;
  url?: string;
  unread: boolean;
}

export interface EmailList {
  title?: string;
  emails: Email[];
}

function readEmail(entry: Record<string, unknown>): Email {
  const field = (name: string) => textField(entry[name], { numbers: true });
  return {
    subject: field("subject") ?? "",
    from: field("from"),
    date: field("date"),
    snippet: field("snippet"),
    body: field("body"),
    url: field("url"),
    unread: entry.unread === true,
  };
}

export function parseEmailList(text: string): Parsed<EmailList> {
  const parsed = parseJson(text);
  if (!parsed.ok) return parsed;
  let title: string | undefined;
  let entries: unknown;
  if (Array.isArray(parsed.value)) {
    entries = parsed.value;
  } else if (isObject(parsed.value) && Array.isArray(parsed.value.emails)) {
    title = textField(parsed.value.title, { numbers: true });
    entries = parsed.value.emails;
  } else {
    return { ok: false, problem: { key: "agentText.email.expectedList" } };
  }
  const emails = (entries as unknown[]).filter(isObject).map(readEmail);
  return { ok: true, value: { title, emails } };
}
