// An "email-list" block: the e-mails an agent read, one row each, at most one open at a time.
import { useMemo, useState } from "react";
import { isWebAddress } from "./blockJson";
import { BlockProblem } from "./BlockProblem";
import { parseEmailList, type Email } from "./emailList";
import { agentLink, Markdown } from "./Markdown";
import { useTranslation } from "../../i18n";
import { Tooltip } from "../../ui/Tooltip";

function EmailRow({ email, open, onToggle }: { email: Email; open: boolean; onToggle: () => void }) {
  const { t } = useTranslation();
  const snippet = open ? undefined : email.snippet;
  return (
    <li className="border-t border-stone-200 first:border-t-0 dark:border-stone-700">
      <button
        aria-expanded={open}
        onClick={onToggle}
        className="flex w-full flex-col gap-0.5 px-3 py-2 text-left hover:bg-stone-100 dark:hover:bg-stone-800"
      >
        <span className="flex w-full items-center gap-2">
          {email.unread && (
            <Tooltip text={t("agentText.email.unread")}>
              <span aria-label={t("agentText.email.unread")} className="size-2 shrink-0 rounded-full bg-primary-600" />
            </Tooltip>
          )}
          <span className={`min-w-0 flex-1 truncate text-sm ${email.unread ? "font-semibold" : ""}`}>
            {email.subject || t("agentText.email.noSubject")}
          </span>
          {email.date && <span className="shrink-0 text-xs text-ink-muted">{email.date}</span>}
        </span>
        {(email.from || snippet) && (
          <span className="w-full truncate text-xs text-ink-muted">
            {email.from}
            {email.from && snippet && " — "}
            {snippet}
          </span>
        )}
      </button>
      {open && (
        <div className="px-3 pb-3">
          <div className="max-h-96 overflow-auto rounded-md bg-stone-50 p-2 dark:bg-stone-800/60">
            {email.body ? (
              <Markdown text={email.body} link={agentLink} />
            ) : (
              <p className="text-xs text-ink-muted italic">{email.snippet ?? t("agentText.email.noText")}</p>
            )}
          </div>
          {isWebAddress(email.url) && <div className="mt-1 text-xs">{agentLink(email.url, t("agentText.email.openOriginal"))}</div>}
        </div>
      )}
    </li>
  );
}

export function EmailListBlock({ text }: { text: string }) {
  const { t } = useTranslation();
  const parsed = useMemo(() => parseEmailList(text), [text]);
  const [open, setOpen] = useState<number>();
  if (!parsed.ok) {
    return (
      <div data-track-private="">
        <BlockProblem titleKey="agentText.email.problem" problem={parsed.problem} text={text} />
      </div>
    );
  }
  const { title, emails } = parsed.value;
  return (
    <div data-track-private="" className="overflow-hidden rounded-lg border border-stone-200 dark:border-stone-700">
      <div className="border-b border-stone-200 bg-stone-50 px-3 py-1.5 text-xs font-semibold dark:border-stone-700 dark:bg-stone-800/60">
        {title ?? t("agentText.email.count", { count: emails.length })}
      </div>
      {/* The block sits in an answer's text, whose style gives every list bullets and room for them. */}
      <ul className="m-0! list-none! p-0!">
        {emails.map((email, index) => (
          <EmailRow key={index} email={email} open={open === index} onToggle={() => setOpen(open === index ? undefined : index)} />
        ))}
      </ul>
    </div>
  );
}
