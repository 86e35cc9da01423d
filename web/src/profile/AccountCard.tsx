// Who is signed in, with a way to sign out; the sign-in offer when nobody is.
import { useEffect, useState } from "react";
import { accountStore } from "../account/accountStore";
import { kHelp, kSecondary } from "../agents/styles";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { useStore } from "../platform/store";
import { signInErrorKey } from "./profile";
import { SignOutDialog } from "./SignOutDialog";
import { useTranslation } from "../i18n";

const kPrimary =
  "self-start rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50";
const kCard = "flex flex-col gap-3 rounded-lg border border-stone-200 p-4 dark:border-stone-700";

export function AccountCard() {
  const { t } = useTranslation();
  const { status, requestError, busy } = useStore(accountStore.store);
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    void accountStore.refresh();
  }, []);

  let body;
  if (!status && !requestError) {
    body = <p className={kHelp}>{t("settings.loading")}</p>;
  } else if (status?.signed_in) {
    const email = typeof status.email === "string" ? status.email : "";
    body = (
      <div data-track-private className={`${kCard} flex-row items-center`}>
        <Icon name="person" size={28} className="shrink-0 text-primary-600" />
        <div className="min-w-0 flex-1">
          <div className={kHelp}>{t("account.signedInAs")}</div>
          <div className="truncate font-semibold">{status.name || status.username}</div>
          {email && <div className={`truncate ${kHelp}`}>{email}</div>}
        </div>
        <button
          type="button"
          className={kSecondary}
          disabled={busy}
          data-track-label="Account sign out"
          onClick={() => setConfirming(true)}
        >
          {t("account.signOut")}
        </button>
      </div>
    );
  } else if (status?.pending) {
    body = (
      <div className={kCard}>
        <p className="text-sm">{t("account.pending")}</p>
        <div className="flex gap-2">
          <button type="button" className={kSecondary} data-track-label="Account reopen sign-in" onClick={() => void accountStore.reopen()}>
            {t("account.reopen")}
          </button>
          <button
            type="button"
            className={kSecondary}
            data-track-label="Account cancel sign-in"
            onClick={() => void accountStore.cancelSignIn()}
          >
            {t("account.cancel")}
          </button>
        </div>
      </div>
    );
  } else {
    const errorKey = signInErrorKey(status?.error);
    body = (
      <div className="flex flex-col gap-3">
        <p className={kHelp}>{t("account.description")}</p>
        {errorKey && <ErrorBox text={t(errorKey)} />}
        <button
          type="button"
          className={kPrimary}
          disabled={busy}
          data-track-label="Account sign in"
          onClick={() => void accountStore.signIn()}
        >
          {t("account.signIn")}
        </button>
      </div>
    );
  }

  return (
    <section aria-labelledby="account-title" className="flex max-w-[42rem] flex-col gap-3">
      <h2 id="account-title" className="text-lg font-semibold">
        {t("account.title")}
      </h2>
      {requestError && <ErrorBox text={requestError} />}
      {body}
      {confirming && <SignOutDialog close={() => setConfirming(false)} />}
    </section>
  );
}
