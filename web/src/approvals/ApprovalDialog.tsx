import { useCallback, useEffect, useRef, useState } from "react";
import { answerApproval, getApprovals, type ApprovalDecision, type WaitingApproval } from "../api/approvals";
import { errorText } from "../api/client";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { useTranslation } from "../i18n";
import { Dialog } from "../ui/Dialog";

export const kApprovalPollMs = 1000;

// Families with a text of their own; any other shows its `pack` value as it is.
const kPacks = ["local", "container", "folder", "sqlite", "docker", "assistant"];

const kButton = "rounded-lg px-3 py-1.5 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50";
const kSecondary = `${kButton} border border-stone-300 hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-700`;

// The oldest tool call that waits for the person's decision, over the whole window, while any waits.
export function ApprovalDialog() {
  const { t } = useTranslation();
  const [waiting, setWaiting] = useState<WaitingApproval[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const deny = useRef<HTMLButtonElement>(null);
  // Answers may arrive out of order; an older list never replaces a newer one.
  const asked = useRef(0);
  const shownAnswer = useRef(0);

  const load = useCallback(() => {
    const ticket = ++asked.current;
    getApprovals().then(
      (list) => {
        if (ticket < shownAnswer.current) return;
        shownAnswer.current = ticket;
        setWaiting(list);
      },
      () => undefined,
    );
  }, []);

  useEffect(() => {
    load();
    const timer = window.setInterval(load, kApprovalPollMs);
    return () => window.clearInterval(timer);
  }, [load]);

  const front = waiting[0];
  const frontId = front?.id;
  useEffect(() => {
    if (frontId !== undefined) deny.current?.focus();
  }, [frontId]);

  if (!front) return null;

  const decide = (decision: ApprovalDecision) => {
    setBusy(true);
    setError(undefined);
    answerApproval(front.id, decision)
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => {
        setBusy(false);
        load();
      });
  };

  const pack = kPacks.includes(front.pack) ? t(`approvals.packs.${front.pack}`) : front.pack;
  const others = waiting.length - 1;
  // A decision is asked for: neither Escape nor a click beside the dialog answers it.
  return (
    <Dialog
      role="alertdialog"
      title={t("approvals.title")}
      icon={<Icon name="alert" size={22} className="mt-0.5 shrink-0 text-amber-500" />}
      onClose={() => undefined}
      closeOnEscape={false}
      initialFocus={deny}
      footer={
        <>
          <button ref={deny} className={kSecondary} disabled={busy} data-track-label="Approval deny" onClick={() => decide("deny")}>
            {t("approvals.deny")}
          </button>
          <button
            className={kSecondary}
            disabled={busy}
            data-track-label="Approval allow for a while"
            onClick={() => decide("for_a_while")}
          >
            {t("approvals.allowForAWhile")}
          </button>
          <button
            className={`${kButton} bg-primary-600 text-white hover:bg-primary-700`}
            disabled={busy}
            data-track-label="Approval allow once"
            onClick={() => decide("once")}
          >
            {t("approvals.allowOnce")}
          </button>
        </>
      }
    >
      <p className="text-sm">{t("approvals.intro", { pack })}</p>
      <div className="text-sm">
        <div className="font-medium">{t("approvals.tool")}</div>
        <code className="font-mono">{front.tool}</code>
      </div>
      <div className="text-sm">
        <div className="font-medium">{t("approvals.arguments")}</div>
        <pre
          data-track-private
          className="max-h-48 overflow-auto rounded-md bg-stone-100 p-2 font-mono text-xs whitespace-pre-wrap dark:bg-stone-950"
        >
          {front.arguments}
        </pre>
      </div>
      <p className="text-sm text-ink-muted">{t("approvals.note")}</p>
      {others > 0 && <p className="text-sm text-ink-muted">{t("approvals.more", { count: others })}</p>}
      {error && <ErrorBox text={error} />}
    </Dialog>
  );
}
