// The two steps that give agents a browser: install and pair the probe, then load the extension; then the
// wait until the extension connects.
import { useEffect, useRef, useState } from "react";
import { Trans } from "react-i18next";
import { errorText } from "../api/client";
import { installProbe, type ProbeStatus } from "../api/probe";
import { ErrorBox } from "../ui/ErrorBox";
import { copyText, revealPath } from "../platform/bridge";
import { kBrowsers } from "../platform/constants";
import { isReadyToConnect, waitForConnection } from "./wait";
import { useTranslation } from "../i18n";

const kPrimary =
  "rounded-lg bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50";
const kSmallSecondary =
  "shrink-0 rounded-md border border-stone-300 px-2 py-0.5 text-xs text-stone-700 hover:bg-stone-100 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800";
const kCode = "rounded bg-stone-100 px-1 font-mono dark:bg-stone-800";

export interface SetupStepsProps {
  status: ProbeStatus;
  onDone: (machine: string) => void;
  waitingKey?: string; // the waiting note's key; agents.browserSetup.waiting by default
}

export function SetupSteps({ status: opening, onDone, waitingKey = "agents.browserSetup.waiting" }: SetupStepsProps) {
  const { t } = useTranslation();
  const [status, setStatus] = useState(opening);
  const [installing, setInstalling] = useState(false);
  const [problem, setProblem] = useState<string>();
  const [copied, setCopied] = useState(false);
  const browser = kBrowsers.find((b) => b.id === status.browser) ?? kBrowsers[0];
  const names = { name: browser.short, url: `${browser.id}://extensions` };
  const ready = isReadyToConnect(status);

  // The opener may hand a new callback on every drawing; the wait keeps running through that.
  const done = useRef(onDone);
  useEffect(() => {
    done.current = onDone;
  });
  useEffect(() => {
    if (!ready) return;
    return waitForConnection(browser.id, setStatus, (machine) => done.current(machine));
  }, [ready, browser.id]);

  const install = () => {
    setInstalling(true);
    setProblem(undefined);
    installProbe(browser.id)
      .then(setStatus, (e: unknown) => setProblem(errorText(e)))
      .finally(() => setInstalling(false));
  };

  const folder = ready ? status.extension_dir : undefined;
  const codeAndBold = { code: <code className={kCode} />, b: <b className="font-semibold" /> };
  return (
    <div className="flex flex-col gap-3 text-sm">
      {status.paired === true && status.installed !== true && (
        <ErrorBox
          text={
            status.machine
              ? t("agents.browserSetup.notRegisteredNamed", { name: browser.short, machine: status.machine })
              : t("agents.browserSetup.notRegistered", { name: browser.short })
          }
        />
      )}
      {status.browser_installed === false && <ErrorBox text={t("agents.browserSetup.browserNotFound", { browser: browser.full })} />}
      {problem && <ErrorBox text={problem} />}
      <ol className="flex flex-col gap-4">
        <li className="flex flex-col gap-1.5">
          <div className="flex items-baseline gap-2">
            <span className="font-medium">{t("agents.browserSetup.step1")}</span>
            {ready && <span className="text-green-700 dark:text-green-400">{t("agents.browserSetup.done")}</span>}
          </div>
          {!ready && (
            <>
              <p className="text-xs text-ink-muted">{t("agents.browserSetup.step1Help", { name: browser.short })}</p>
              <div>
                <button type="button" className={kPrimary} disabled={installing} onClick={install}>
                  {t(installing ? "agents.browserSetup.installing" : "agents.browserSetup.install")}
                </button>
              </div>
            </>
          )}
        </li>
        <li className="flex flex-col gap-1.5">
          <span className={ready ? "font-medium" : "font-medium text-ink-muted"}>
            {t("agents.browserSetup.step2", { name: browser.short })}
          </span>
          <ol className="list-decimal space-y-1 pl-5 text-xs text-ink-muted">
            <li>
              <Trans
                i18nKey={browser.id === "edge" ? "agents.browserSetup.openExtensionsEdge" : "agents.browserSetup.openExtensions"}
                values={names}
                components={codeAndBold}
              />
            </li>
            <li>
              <Trans i18nKey="agents.browserSetup.loadUnpacked" components={codeAndBold} />
            </li>
          </ol>
          {folder && (
            <div className="flex items-center gap-2">
              <code
                data-track-private
                className="min-w-0 flex-1 select-all break-all rounded-md border border-stone-200 bg-stone-50 px-2 py-1 font-mono text-xs dark:border-stone-700 dark:bg-stone-950"
              >
                {folder}
              </code>
              <button type="button" className={kSmallSecondary} onClick={() => void copyText(folder).then((ok) => ok && setCopied(true))}>
                {t(copied ? "agents.browserSetup.copied" : "agents.browserSetup.copy")}
              </button>
              <button type="button" className={kSmallSecondary} onClick={() => void revealPath(folder).catch(() => undefined)}>
                {t("agents.browserSetup.reveal")}
              </button>
            </div>
          )}
          {ready && (
            <p className="text-xs text-ink-muted">
              <Trans i18nKey={waitingKey} values={names} components={codeAndBold} />
            </p>
          )}
        </li>
      </ol>
    </div>
  );
}
