// The person's devices: Quorvia Cloud with whether this computer reaches it, and every desktop signed in to
// the same account as the cloud lists them, with disconnect, reconnect and forget.
import { useCallback, useEffect, useState } from "react";
import { errorText, UnauthorizedError } from "../../api/client";
import { disconnectDesktop, forgetDesktop, getDesktops, reconnectDesktop, type Desktop } from "../../api/desktops";
import { Icon } from "../../ui/icons";
import { showToast } from "../../ui/toasts";
import { cloudAnswered, desktopTone, kDesktopsPollMs, relativeTime, type Tone } from "./connections";
import { useMounted, usePoll } from "./poll";
import { useTranslation } from "../../i18n";
import { useConfirm } from "../../ui/useConfirm";

export const kSmallSecondary =
  "shrink-0 rounded-md border border-stone-300 px-2 py-0.5 text-xs text-stone-700 hover:bg-stone-100 disabled:cursor-not-allowed disabled:opacity-50 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800";

const kDots: Record<Tone, string> = {
  green: "bg-green-500",
  grey: "bg-stone-400",
  amber: "bg-amber-500",
  none: "border border-stone-400",
};
const kWords: Record<Tone, string> = {
  green: "text-green-700 dark:text-green-400",
  grey: "text-ink-muted",
  amber: "text-amber-700 dark:text-amber-400",
  none: "text-stone-600 dark:text-stone-300",
};

export function StatusWord({ tone, text }: { tone: Tone; text: string }) {
  return (
    <span className={`flex items-center gap-1.5 text-xs ${kWords[tone]}`}>
      <span aria-hidden="true" className={`inline-block h-2 w-2 shrink-0 rounded-full ${kDots[tone]}`} />
      {text}
    </span>
  );
}

type Reach = "unknown" | "yes" | "no";

function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    return () => {
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, []);
  return online;
}

export function DevicesSection() {
  const { t, i18n } = useTranslation();
  const mounted = useMounted();
  const [desktops, setDesktops] = useState<Desktop[]>();
  const [problem, setProblem] = useState<string>();
  const [reach, setReach] = useState<Reach>("unknown");
  const online = useOnline();

  const load = useCallback(async () => {
    try {
      const answer = await getDesktops();
      if (!mounted.current) return;
      setDesktops(answer.desktops ?? []);
      setProblem(undefined);
      setReach("yes");
    } catch (error) {
      if (!mounted.current) return;
      setReach(cloudAnswered(error) ? "yes" : "no");
      setProblem(error instanceof UnauthorizedError ? t("settings.desktops.signedOut") : errorText(error));
    }
  }, [mounted, t]);
  usePoll(load, kDesktopsPollMs);

  const apply = (change: Promise<unknown>) =>
    void change.then(
      () => load(),
      (error: unknown) => showToast({ kind: "error", text: errorText(error) }),
    );
  const { ask, dialog: confirmDialog } = useConfirm();
  const disconnect = async (desktop: Desktop) => {
    const yes = await ask({
      title: desktop.this ? t("common.confirm.disconnectThis") : t("common.confirm.disconnectDesktop"),
      text: desktop.this
        ? t("settings.desktops.disconnectThisConfirm")
        : t("settings.desktops.disconnectConfirm", { name: desktop.name ?? "" }),
      confirm: t("settings.desktops.disconnect"),
    });
    if (yes) apply(disconnectDesktop(desktop.install_id));
  };
  const forget = async (desktop: Desktop) => {
    const yes = await ask({
      title: t("common.confirm.forgetDesktop"),
      text: t("settings.desktops.forgetConfirm", { name: desktop.name ?? "" }),
      confirm: t("settings.desktops.forget"),
    });
    if (yes) apply(forgetDesktop(desktop.install_id));
  };

  const cloudWord: [Tone, string] = !online
    ? ["amber", t("settings.desktops.cloudUnreachable")]
    : reach === "unknown"
      ? ["grey", t("settings.desktops.cloudChecking")]
      : reach === "yes"
        ? ["green", t("settings.desktops.cloudConnected")]
        : ["amber", t("settings.desktops.cloudUnreachable")];

  const now = Date.now();
  const stateText = (desktop: Desktop) => {
    const when = relativeTime(desktop.closed_at || desktop.last_seen || "", now, i18n.language) ?? "";
    if (desktop.status === "running") return t("settings.desktops.running");
    if (desktop.status === "closed") return t("settings.desktops.closed", { when });
    return t("settings.desktops.offline", { when });
  };

  return (
    <section className="flex flex-col gap-2" aria-labelledby="devices-heading">
      <h2 id="devices-heading" className="text-sm font-semibold">
        {t("settings.desktops.heading")}
      </h2>
      <p className="text-xs text-ink-muted">{t("settings.desktops.hint")}</p>
      <p className="text-xs text-ink-muted">{t("settings.desktops.limit")}</p>
      {problem && <p className="text-sm text-amber-700 dark:text-amber-400">{problem}</p>}
      {confirmDialog}
      <ul
        data-track-private
        aria-label={t("settings.desktops.heading")}
        className="divide-y divide-stone-200 rounded-lg border border-stone-200 dark:divide-stone-700 dark:border-stone-700"
      >
        <li className="flex items-center gap-3 px-3 py-2.5">
          <Icon name="cloud" className="shrink-0 text-ink-muted" />
          <div className="min-w-0 flex-1">
            <div className="text-sm font-semibold">{t("settings.desktops.cloud")}</div>
            <div className="text-xs text-ink-muted">{t("settings.desktops.cloudHint")}</div>
          </div>
          <StatusWord tone={cloudWord[0]} text={cloudWord[1]} />
        </li>
        {(desktops ?? []).map((desktop) => (
          <li key={desktop.install_id} className="flex items-center gap-3 px-3 py-2.5">
            <Icon name="monitor" className="shrink-0 text-ink-muted" />
            <div className="min-w-0 flex-1">
              <div className="flex min-w-0 items-center gap-2">
                <span className="truncate text-sm font-semibold">{desktop.name}</span>
                {desktop.this && (
                  <span className="shrink-0 rounded-full bg-primary-100 px-2 py-0.5 text-xs text-primary-800 dark:bg-primary-900 dark:text-primary-100">
                    {t("settings.desktops.thisComputer")}
                  </span>
                )}
                {desktop.disconnected_at && (
                  <span className="shrink-0 rounded-full bg-amber-100 px-2 py-0.5 text-xs text-amber-800 dark:bg-amber-900 dark:text-amber-100">
                    {t("settings.desktops.disconnectedBadge")}
                  </span>
                )}
              </div>
              <div className="text-xs text-ink-muted">
                {[desktop.os, desktop.app_version ? t("settings.desktops.version", { version: desktop.app_version }) : ""]
                  .filter((part) => part)
                  .join(" · ")}
              </div>
            </div>
            <StatusWord tone={desktopTone(desktop.status)} text={stateText(desktop)} />
            {desktop.disconnected_at ? (
              <button
                type="button"
                className={kSmallSecondary}
                data-track-label="Reconnect desktop"
                onClick={() => apply(reconnectDesktop(desktop.install_id))}
              >
                {t("settings.desktops.reconnect")}
              </button>
            ) : (
              <button
                type="button"
                className={kSmallSecondary}
                data-track-label="Disconnect desktop"
                onClick={() => void disconnect(desktop)}
              >
                {t("settings.desktops.disconnect")}
              </button>
            )}
            {!desktop.this && desktop.status !== "running" && (
              <button type="button" className={kSmallSecondary} data-track-label="Forget desktop" onClick={() => void forget(desktop)}>
                {t("settings.desktops.forget")}
              </button>
            )}
          </li>
        ))}
      </ul>
      {desktops === undefined && !problem && <p className="text-sm text-ink-muted">{t("settings.desktops.loading")}</p>}
      {desktops?.length === 0 && <p className="text-sm text-ink-muted">{t("settings.desktops.none")}</p>}
    </section>
  );
}
