// The Connections tab of Settings: the person's devices, the browsers on this computer that agents may use
// through the browser probe, and the machines paired with this desktop. Reads itself again every 3 s.
import { useCallback, useRef, useState } from "react";
import { Trans } from "react-i18next";
import { errorText } from "../../api/client";
import {
  getProbeStatus,
  getRemoteMachines,
  reconnectMachine,
  removeMachine,
  uninstallProbe,
  type BrowserKind,
  type ProbeStatus,
  type RemoteMachine,
} from "../../api/probe";
import { BrowserSetupDialog } from "../../browserSetup/BrowserSetupDialog";
import { ErrorBox } from "../../ui/ErrorBox";
import { kBrowsers } from "../../platform/constants";
import { browserButtons, kMachinesPollMs } from "./connections";
import { DevicesSection } from "./DevicesSection";
import { MachinesTable } from "./MachinesTable";
import { useMounted, usePoll } from "./poll";
import { RemovalDialog } from "./RemovalDialog";
import { useTranslation } from "../../i18n";
import { useConfirm } from "../../ui/useConfirm";

const kSecondary =
  "rounded-lg border border-stone-300 px-3 py-1.5 text-sm font-medium text-stone-700 hover:bg-stone-100 disabled:cursor-not-allowed disabled:opacity-50 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800";
const kDanger =
  "rounded-lg border border-stone-300 px-3 py-1.5 text-sm font-medium text-red-700 hover:bg-red-50 disabled:cursor-not-allowed disabled:opacity-50 dark:border-stone-600 dark:text-red-400 dark:hover:bg-red-950";

type Statuses = Partial<Record<BrowserKind, ProbeStatus>>;

export function ConnectionsTab() {
  const { t } = useTranslation();
  const mounted = useMounted();
  const [machines, setMachines] = useState<RemoteMachine[]>();
  const [problem, setProblem] = useState<string>();
  const [busy, setBusy] = useState<string>();
  const [statuses, setStatuses] = useState<Statuses>({});
  const [setup, setSetup] = useState<ProbeStatus>();
  const [removal, setRemoval] = useState<{ browser: BrowserKind; folders: string[] }>();
  // The text of the last failed read, which the next good read clears; an action's failure stays.
  const readProblem = useRef<string | undefined>(undefined);

  const load = useCallback(async () => {
    try {
      const answer = await getRemoteMachines();
      if (!mounted.current) return;
      setMachines(answer.rows ?? []);
      const stale = readProblem.current;
      readProblem.current = undefined;
      setProblem((shown) => (shown === stale ? undefined : shown));
    } catch (error) {
      if (!mounted.current) return;
      readProblem.current = errorText(error);
      setProblem(readProblem.current);
    }
    try {
      const read = await Promise.all(kBrowsers.map((b) => getProbeStatus(b.id)));
      if (mounted.current) setStatuses(Object.fromEntries(read.map((s, i) => [kBrowsers[i].id, s])));
    } catch {
      // The buttons keep their last state.
    }
  }, [mounted]);
  usePoll(load, kMachinesPollMs);

  const fail = (error: unknown) => {
    if (mounted.current) setProblem(errorText(error));
  };

  const openSetup = (browser: BrowserKind) => {
    setProblem(undefined);
    getProbeStatus(browser).then((status) => mounted.current && setSetup(status), fail);
  };
  const closeSetup = () => {
    setSetup(undefined);
    void load();
  };

  const { ask, dialog: confirmDialog } = useConfirm();
  const uninstall = async (browser: BrowserKind, name: string) => {
    const question = {
      title: t("common.confirm.uninstallBrowser"),
      text: t("settings.machines.confirmUninstall", { browser: name }),
      confirm: t("common.confirm.uninstall"),
    };
    if (!(await ask(question))) return;
    const key = `browser:${browser}`;
    setBusy(key);
    setProblem(undefined);
    uninstallProbe(browser)
      .then((answer) => {
        if (!mounted.current) return;
        setRemoval({ browser, folders: answer.extension_dirs_left ?? [] });
        void load();
      }, fail)
      .finally(() => mounted.current && setBusy((now) => (now === key ? undefined : now)));
  };

  const onMachine = (name: string, change: (name: string) => Promise<unknown>) => {
    setBusy(name);
    setProblem(undefined);
    change(name)
      .then(() => load(), fail)
      .finally(() => mounted.current && setBusy((now) => (now === name ? undefined : now)));
  };

  return (
    <div className="flex max-w-[56rem] flex-col gap-6">
      {problem && <ErrorBox text={problem} />}
      {confirmDialog}
      <DevicesSection />
      <section className="flex flex-col gap-3" aria-labelledby="browsers-heading">
        <div className="flex flex-col gap-1">
          <h2 id="browsers-heading" className="text-sm font-semibold">
            {t("settings.machines.browsersHeading")}
          </h2>
          <p className="text-xs text-ink-muted">
            <Trans i18nKey="settings.machines.browsersHint" components={{ i: <i /> }} />
          </p>
        </div>
        <div className="flex flex-wrap gap-2">
          {kBrowsers.map((b) =>
            browserButtons(statuses[b.id]).map((kind) =>
              kind === "uninstall" ? (
                <button
                  key={`${b.id}-${kind}`}
                  type="button"
                  className={kDanger}
                  disabled={busy === `browser:${b.id}`}
                  data-track-label={`Uninstall ${b.id} connection`}
                  onClick={() => void uninstall(b.id, b.short)}
                >
                  {t("settings.machines.uninstall", { browser: b.short })}
                </button>
              ) : (
                <button key={`${b.id}-${kind}`} type="button" className={kSecondary} onClick={() => openSetup(b.id)}>
                  {t(kind === "repair" ? "settings.machines.repair" : "settings.machines.setUp", { browser: b.short })}
                </button>
              ),
            ),
          )}
        </div>
        {machines === undefined ? (
          !problem && <p className="text-sm text-ink-muted">{t("settings.loading")}</p>
        ) : machines.length === 0 ? (
          <p className="text-sm text-ink-muted">{t("settings.machines.noBrowsers")}</p>
        ) : (
          <MachinesTable
            machines={machines}
            busy={busy}
            onReconnect={(name) => onMachine(name, reconnectMachine)}
            onRemove={(name) => onMachine(name, removeMachine)}
          />
        )}
      </section>
      {setup && <BrowserSetupDialog status={setup} onDone={closeSetup} onCancel={closeSetup} />}
      {removal && <RemovalDialog browser={removal.browser} folders={removal.folders} onClose={() => setRemoval(undefined)} />}
    </div>
  );
}
