// Asks before signing out, since what is kept only on this computer goes with it; then starts the page afresh.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../api/client";
import { signOut } from "../api/system";
import { kSecondary } from "../agents/styles";
import { ErrorBox } from "../frame/ErrorBox";
import { useFocusTrap } from "../frame/focusTrap";
import { Icon } from "../frame/icons";
import { clearPageStorage } from "./profile";
import { useTranslation } from "../i18n";

export function SignOutDialog({ close }: { close: () => void }) {
  const { t } = useTranslation();
  const [signingOut, setSigningOut] = useState(false);
  const [problem, setProblem] = useState<string>();
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useFocusTrap(box);
  useEffect(() => cancel.current?.focus(), []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !signingOut) close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [signingOut, close]);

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
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4">
      <div
        ref={box}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="sign-out-title"
        aria-describedby="sign-out-text"
        className="flex w-full max-w-[32rem] flex-col gap-3 rounded-xl border border-stone-200 bg-white p-5 shadow-xl dark:border-stone-700 dark:bg-stone-900"
      >
        <div className="flex items-center gap-2">
          <Icon name="alert" size={22} className="shrink-0 text-red-600" />
          <h2 id="sign-out-title" className="text-lg font-semibold">
            {t("account.signOutConfirm.title")}
          </h2>
        </div>
        <p id="sign-out-text" className="text-sm">
          {t("account.signOutConfirm.localOnly")}
        </p>
        {problem && <ErrorBox text={problem} />}
        <div className="flex justify-end gap-2">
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
        </div>
      </div>
    </div>
  );
}
