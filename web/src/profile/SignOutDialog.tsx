// Asks before signing out, since what is kept only on this computer goes with it; then starts the page afresh.
import { useRef, useState } from "react";
import { errorText } from "../api/client";
import { signOut } from "../api/system";
import { kSecondary } from "../agents/styles";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { Dialog } from "../ui/Dialog";
import { clearPageStorage } from "./profile";
import { useTranslation } from "../i18n";

export function SignOutDialog({ close }: { close: () => void }) {
  const { t } = useTranslation();
  const [signingOut, setSigningOut] = useState(false);
  const [problem, setProblem] = useState<string>();
  const cancel = useRef<HTMLButtonElement>(null);

  const confirm = async () => {
    setSigningOut(true);
    setProblem(undefined);
    try {
      await signOut();
    } catch (error) {
      setProblem(errorText(error));
      setSigningOut(false);
      return;
    }
    clearPageStorage();
    window.location.hash = "#/home";
    window.location.reload();
  };

  return (
    <Dialog
      role="alertdialog"
      title={t("account.signOutConfirm.title")}
      description={<p className="text-stone-800 dark:text-stone-100">{t("account.signOutConfirm.localOnly")}</p>}
      icon={<Icon name="alert" size={22} className="mt-0.5 shrink-0 text-red-600" />}
      onClose={close}
      busy={signingOut}
      initialFocus={cancel}
      footer={
        <>
          <button
            ref={cancel}
            type="button"
            className={kSecondary}
            disabled={signingOut}
            data-track-label="Sign out cancel"
            onClick={close}
          >
            {t("account.signOutConfirm.cancel")}
          </button>
          <button
            type="button"
            disabled={signingOut}
            data-track-label="Sign out confirm"
            onClick={() => void confirm()}
            className="rounded-md bg-red-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-red-700 disabled:cursor-not-allowed disabled:opacity-50"
          >
            {signingOut ? t("account.signOutConfirm.signingOut") : t("account.signOut")}
          </button>
        </>
      }
    >
      {problem && <ErrorBox text={problem} />}
    </Dialog>
  );
}
