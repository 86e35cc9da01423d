import { useEffect, useState, type ReactNode } from "react";
import iconUrl from "../assets/quorvia-icon.png";
import { ErrorBox } from "../ui/ErrorBox";
import { FirstDrawn } from "../ui/FirstDrawn";
import { copyText } from "../platform/bridge";
import { useStore } from "../platform/store";
import { accountStore } from "./accountStore";
import { useTranslation } from "../i18n";

const kErrorKeys: Record<string, string> = {
  unavailable: "signIn.unavailable",
  denied: "account.errors.denied",
  timed_out: "account.errors.timed_out",
};

const kButton = "rounded-lg px-4 py-2 text-sm font-medium disabled:opacity-50 disabled:cursor-not-allowed";
const kPrimary = `${kButton} bg-primary-600 text-white hover:bg-primary-700`;
const kSecondary = `${kButton} border border-stone-300 text-stone-700 hover:bg-stone-100 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800`;

// Shows the application only while the account is signed in; otherwise the sign-in card. Until the account's
// state is known it draws neither, and the shell's cover stays: a person who is signed in never sees the card.
export function SignInGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { status, requestError, busy, openFailed } = useStore(accountStore.store);
  useEffect(() => accountStore.firstLoad(), []);
  if (status?.signed_in) {
    return (
      <>
        <FirstDrawn />
        {children}
      </>
    );
  }
  if (!status && !requestError) {
    return (
      <div className="paper flex min-h-screen items-center justify-center gap-2 text-sm text-ink-muted" role="status">
        <span className="size-4 animate-spin rounded-full border-2 border-stone-300 border-t-primary-600" />
        {t("signIn.checking")}
      </div>
    );
  }

  let body: ReactNode;
  if (!status) {
    body = (
      <div className="flex flex-col gap-3">
        <ErrorBox text={requestError ?? ""} />
        <button className={kPrimary} data-track-label="Sign-in gate retry" onClick={() => void accountStore.refresh()}>
          {t("signIn.retry")}
        </button>
      </div>
    );
  } else if (status.pending) {
    body = <PendingView url={status.auth_url} openFailed={openFailed} />;
  } else {
    body = (
      <div className="flex flex-col gap-3">
        {status.error && <ErrorBox text={t(kErrorKeys[status.error] ?? "account.errors.failed")} />}
        {requestError && <ErrorBox text={requestError} />}
        <button
          className={`${kPrimary} w-full`}
          disabled={busy}
          data-track-label="Sign-in gate sign in"
          onClick={() => void accountStore.signIn()}
        >
          {status.error ? t("signIn.retry") : t("account.signIn")}
        </button>
        <p className="text-center text-xs text-ink-muted">{t("signIn.create")}</p>
      </div>
    );
  }

  return (
    <main className="paper flex min-h-screen items-center justify-center p-4">
      <FirstDrawn />
      <div className="w-full max-w-sm rounded-2xl bg-white p-8 shadow-xl dark:bg-stone-800">
        <div className="mb-6 flex flex-col items-center gap-3 text-center">
          <img src={iconUrl} alt="" width={64} height={64} className="rounded-xl" />
          <h1 className="text-xl font-semibold">{t("signIn.title")}</h1>
          <p className="text-sm text-stone-600 dark:text-stone-300">{t("signIn.intro")}</p>
        </div>
        {body}
      </div>
    </main>
  );
}

// The sign-in running in the browser. When no browser could be opened, the card says so and shows the
// address to copy; opening it again reports its own failure.
function PendingView({ url, openFailed }: { url?: string; openFailed: boolean }) {
  const { t } = useTranslation();
  const [reopenFailed, setReopenFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  return (
    <div className="flex flex-col gap-3">
      <h2 className="font-semibold">{t("account.pendingTitle")}</h2>
      <p className="text-sm text-stone-600 dark:text-stone-300">{t(openFailed ? "account.openFailedHint" : "account.pendingHint")}</p>
      {openFailed && url && (
        <div className="flex flex-col gap-2">
          <input
            readOnly
            aria-label={t("account.addressLabel")}
            value={url}
            onFocus={(e) => e.currentTarget.select()}
            className="w-full rounded-lg border border-stone-300 bg-stone-50 px-3 py-2 font-mono text-xs text-stone-800 dark:border-stone-600 dark:bg-stone-900 dark:text-stone-100"
          />
          <button className={kSecondary} onClick={() => void copyText(url).then(setCopied)}>
            {copied ? t("account.copied") : t("account.copyAddress")}
          </button>
        </div>
      )}
      <button
        className={kPrimary}
        data-track-label="Sign-in gate reopen"
        onClick={() => void accountStore.reopen().then((opened) => setReopenFailed(!opened))}
      >
        {t("account.reopen")}
      </button>
      {reopenFailed && <ErrorBox text={t("account.reopenFailed")} />}
      <button className={kSecondary} data-track-label="Sign-in gate cancel" onClick={() => void accountStore.cancelSignIn()}>
        {t("account.cancel")}
      </button>
    </div>
  );
}
