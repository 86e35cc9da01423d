// The move of a local item into the cloud: the dialog shows what the backend will move with it, asks for a
// sign-in first when there is no account, and carries on by itself once the sign-in completes.
import { useEffect, useRef, useState } from "react";
import { accountStore } from "../account/accountStore";
import { errorText } from "../api/client";
import { getMovePreview, moveToCloud, type MoveItem } from "../api/tasks";
import { ErrorBox } from "../ui/ErrorBox";
import { kAppChanged } from "../platform/constants";
import { useStore } from "../platform/store";
import { CloudBadge } from "./Badges";
import { useTranslation } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { Tooltip } from "../ui/Tooltip";

export type MoveKind = "task";

const kButton = "rounded-md px-3 py-1.5 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50";
const kOutline =
  "border border-stone-300 text-stone-700 hover:bg-stone-100 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800";
const kPrimary = `${kButton} bg-primary-600 text-white hover:bg-primary-700`;
const kSecondary = `${kButton} ${kOutline}`;
const kGrey = "text-sm text-ink-muted";
const kHeading = "mb-1 text-xs font-semibold tracking-wide text-ink-muted uppercase";

export interface MoveDialogProps {
  kind: MoveKind;
  itemKey: string;
  name: string;
  onClose: () => void;
  onMoved: () => void;
}

export function MoveDialog({ kind, itemKey, name, onClose, onMoved }: MoveDialogProps) {
  const { t } = useTranslation();
  const { status, busy } = useStore(accountStore.store);
  const [items, setItems] = useState<MoveItem[]>();
  const [problem, setProblem] = useState<string>();
  const [moving, setMoving] = useState(false);
  const running = useRef(false);
  const signedIn = status?.signed_in === true;

  useEffect(() => {
    accountStore.firstLoad();
  }, []);

  // The preview loads whenever the account is signed in, at opening or once a sign-in completes; an answer
  // that comes after the dialog closed or the account changed again is dropped.
  useEffect(() => {
    setItems(undefined);
    if (!signedIn) return;
    let live = true;
    setProblem(undefined);
    getMovePreview(kind, itemKey).then(
      (answer) => live && setItems(answer.items ?? []),
      (error: unknown) => live && setProblem(errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [signedIn, kind, itemKey]);

  const confirm = async () => {
    if (running.current) return;
    running.current = true;
    setMoving(true);
    setProblem(undefined);
    try {
      await moveToCloud(kind, itemKey);
    } catch (error) {
      setProblem(errorText(error));
      setMoving(false);
      running.current = false;
      return;
    }
    window.dispatchEvent(new Event(kAppChanged));
    onMoved();
  };

  const title = t("cloud.move.title", { name });
  const toMove = items?.filter((item) => !item.already_in_cloud) ?? [];
  const there = items?.filter((item) => item.already_in_cloud) ?? [];
  const kindName = (k: string) => (k === "task" ? t("cloud.kinds.task") : k);

  let body;
  if (status === undefined) {
    body = <p className={kGrey}>{t("cloud.move.loading")}</p>;
  } else if (!signedIn) {
    body = (
      <div className="flex flex-col items-start gap-3">
        <p className={kGrey}>{t("cloud.move.signInNeeded")}</p>
        {status.pending ? (
          <>
            <p className="text-sm">{t("account.pending")}</p>
            <button
              type="button"
              className={kSecondary}
              data-track-label="Move to cloud reopen sign-in"
              onClick={() => void accountStore.reopen()}
            >
              {t("account.reopen")}
            </button>
          </>
        ) : (
          <button
            type="button"
            className={kPrimary}
            disabled={busy}
            data-track-label="Move to cloud sign in"
            onClick={() => void accountStore.signIn()}
          >
            {t("cloud.move.signIn")}
          </button>
        )}
      </div>
    );
  } else if (items !== undefined) {
    body = (
      <div className="flex flex-col gap-3">
        <p className={kGrey}>{t("cloud.move.explain")}</p>
        <section>
          <h3 className={kHeading}>{t("cloud.move.willMove")}</h3>
          <ul data-track-private="" className="flex flex-col gap-1 text-sm">
            {toMove.map((item) => (
              <li key={`${item.kind}/${item.key}`} className="flex min-w-0 items-center">
                <span className="w-[7rem] shrink-0 text-ink-muted">{kindName(item.kind)}</span>
                <Tooltip text={item.label}>
                  <span className="min-w-0 truncate">{item.label}</span>
                </Tooltip>
              </li>
            ))}
          </ul>
        </section>
        {there.length > 0 && (
          <section>
            <h3 className={kHeading}>{t("cloud.move.alreadyThere")}</h3>
            <ul data-track-private="" className="flex flex-col gap-1 text-sm">
              {there.map((item) => (
                <li key={`${item.kind}/${item.key}`} className="flex min-w-0 items-center gap-1.5">
                  <span className="w-[7rem] shrink-0 text-ink-muted">{kindName(item.kind)}</span>
                  <CloudBadge size={12} className="text-primary-600 dark:text-primary-400" />
                  <Tooltip text={item.label}>
                    <span className="min-w-0 truncate">{item.label}</span>
                  </Tooltip>
                </li>
              ))}
            </ul>
          </section>
        )}
      </div>
    );
  } else if (problem === undefined) {
    body = <p className={kGrey}>{t("cloud.move.loading")}</p>;
  }

  return (
    <Dialog
      title={
        <span className="block text-base break-words" data-track-private="">
          {title}
        </span>
      }
      icon={<CloudBadge size={16} className="mt-1 shrink-0 text-primary-600 dark:text-primary-400" />}
      onClose={onClose}
      busy={moving}
      closeOnBackdrop
      size="max-h-[85vh] max-w-[28rem]"
      footer={
        <>
          <button type="button" className={kSecondary} disabled={moving} onClick={onClose}>
            {t("cloud.move.cancel")}
          </button>
          {signedIn && items !== undefined && (
            <button
              type="button"
              className={kPrimary}
              disabled={moving}
              data-track-label="Move to cloud confirm"
              onClick={() => void confirm()}
            >
              {moving ? t("cloud.move.moving") : t("cloud.move.confirm")}
            </button>
          )}
        </>
      }
    >
      {body}
      {problem !== undefined && <ErrorBox text={problem} />}
    </Dialog>
  );
}
