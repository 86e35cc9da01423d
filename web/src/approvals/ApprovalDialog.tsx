import { useCallback, useEffect, useRef, useState } from "react";
import { answerApproval, getApprovals, type ApprovalDecision, type WaitingApproval } from "../api/approvals";
import { errorText } from "../api/client";
import { ErrorBox } from "../frame/ErrorBox";
import { useFocusTrap } from "../frame/focusTrap";
import { Icon } from "../frame/icons";
import { useTranslation } from "../i18n";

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
  const card = useRef<HTMLDivElement>(null);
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

  // The dialog is modal: Tab and Shift+Tab go round its own controls and never reach the page behind.
  const shown = front !== undefined;
  useFocusTrap(card, shown);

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
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/40 p-4">
      <div
        ref={card}
        tabIndex={-1}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="approval-title"
        className="flex w-full max-w-[32rem] flex-col gap-3 rounded-2xl bg-white p-6 shadow-xl outline-none dark:bg-stone-800"
      >
        <div className="flex items-center gap-2">
          <Icon name="alert" size={22} className="shrink-0 text-amber-500" />
          <h2 id="approval-title" className="text-lg font-semibold">
            {t("approvals.title")}
          </h2>
        </div>
        <p className="text-sm">{t("approvals.intro", { pack })}</p>
        <div className="text-sm">
          <div className="font-medium">{t("approvals.tool")}</div>
          <code className="font-mono">{front.tool}</code>
        </div>
        <div className="text-sm">
          <div className="font-medium">{t("approvals.arguments")}</div>
          <pre
            data-track-private
            className="max-h-48 overflow-auto rounded-md bg-stone-100 p-2 font-mono text-xs whitespace-pre-wrap dark:bg-stone-900"
          >
            {front.arguments}
          </pre>
        </div>
        <p className="text-sm text-stone-500">{t("approvals.note")}</p>
        {others > 0 && <p className="text-sm text-stone-500">{t("approvals.more", { count: others })}</p>}
        {error && <ErrorBox text={error} />}
        <div className="flex justify-end gap-2">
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
        </div>
      </div>
    </div>
  );
}
