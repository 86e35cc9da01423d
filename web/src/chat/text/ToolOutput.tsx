// A tool call's output: JSON as a coloured tree (an array of records as numbered key/value grids),
// Markdown-looking text as Markdown, anything else as preformatted text; with a copy button.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { copyText } from "../../platform/bridge";
import { readToolOutput } from "../toolSteps";
import { Markdown, outputLink } from "./Markdown";
import { isObject } from "./blockJson";
import { Icon } from "../../ui/icons";
import { useTranslation } from "../../i18n";
import { Tooltip } from "../../ui/Tooltip";

const kCopiedMs = 1500;

const valueText = (value: unknown) => (typeof value === "string" ? value : JSON.stringify(value));

function jsonTree(value: unknown, depth: number): ReactNode {
  const pad = "  ".repeat(depth + 1);
  const close = "  ".repeat(depth);
  if (value === null) return <span className="text-ink-muted">null</span>;
  if (typeof value === "string") return <span className="text-green-700 dark:text-green-400">{JSON.stringify(value)}</span>;
  if (typeof value === "number") return <span className="text-amber-700 dark:text-amber-400">{JSON.stringify(value)}</span>;
  if (typeof value === "boolean") return <span className="text-sky-700 dark:text-sky-400">{String(value)}</span>;
  if (Array.isArray(value)) {
    if (value.length === 0) return "[]";
    return (
      <>
        {"[\n"}
        {value.map((item, i) => (
          <span key={i}>
            {pad}
            {jsonTree(item, depth + 1)}
            {i < value.length - 1 ? ",\n" : "\n"}
          </span>
        ))}
        {close + "]"}
      </>
    );
  }
  const entries = Object.entries(value as Record<string, unknown>);
  if (entries.length === 0) return "{}";
  return (
    <>
      {"{\n"}
      {entries.map(([key, item], i) => (
        <span key={key}>
          {pad}
          <span className="text-primary-700 dark:text-primary-300">{JSON.stringify(key)}</span>
          {": "}
          {jsonTree(item, depth + 1)}
          {i < entries.length - 1 ? ",\n" : "\n"}
        </span>
      ))}
      {close + "}"}
    </>
  );
}

function Records({ items }: { items: unknown[] }) {
  return (
    <ol className="list-decimal space-y-2 pl-6 text-xs">
      {items.map((item, i) => (
        <li key={i}>
          {isObject(item) ? (
            <div className="grid grid-cols-[max-content_minmax(0,1fr)] gap-x-3 gap-y-0.5">
              {Object.entries(item).map(([key, v]) => (
                <div key={key} className="contents">
                  <span className="text-primary-700 dark:text-primary-300">{key}</span>
                  <span className="font-mono break-all whitespace-pre-wrap">{valueText(v)}</span>
                </div>
              ))}
            </div>
          ) : (
            <span className="font-mono break-all whitespace-pre-wrap">{valueText(item)}</span>
          )}
        </li>
      ))}
    </ol>
  );
}

function CopyButton({ text }: { text: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), kCopiedMs);
    return () => window.clearTimeout(timer);
  }, [copied]);
  const label = copied ? t("toolSteps.copied") : t("toolSteps.copy");
  return (
    <Tooltip text={label}>
      <button
        aria-label={label}
        data-track-label="Copy tool output"
        onClick={() => void copyText(text).then((ok) => setCopied(ok))}
        className="absolute top-1 right-1 rounded p-1 text-ink-muted hover:bg-stone-200 dark:hover:bg-stone-700"
      >
        <Icon name={copied ? "check" : "copy"} size={14} />
      </button>
    </Tooltip>
  );
}

export function ToolOutput({ content }: { content: string }) {
  const { t } = useTranslation();
  const output = useMemo(() => readToolOutput(content), [content]);
  if (output.kind === "empty") return <p className="px-2 py-1 text-xs text-ink-muted italic">{t("toolSteps.noOutput")}</p>;
  let body: ReactNode;
  let copy: string;
  if (output.kind === "json") {
    copy = output.copy;
    body =
      Array.isArray(output.value) && output.value.length > 0 ? (
        <Records items={output.value} />
      ) : (
        <pre className="font-mono text-[11px] whitespace-pre">{jsonTree(output.value, 0)}</pre>
      );
  } else if (output.kind === "markdown") {
    copy = output.text;
    body = <Markdown text={output.text} link={outputLink} />;
  } else {
    copy = output.text;
    body = <pre className="font-mono text-[11px] break-all whitespace-pre-wrap">{output.text}</pre>;
  }
  return (
    <div className="relative rounded-md bg-stone-50 dark:bg-stone-800/60">
      <div className="max-h-72 overflow-auto p-2 pr-8">{body}</div>
      <CopyButton text={copy} />
    </div>
  );
}
