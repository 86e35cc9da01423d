// The machines paired with this desktop: browser probes on this or other computers, and other remote
// machines, each with its state and the actions on it.
import type { RemoteMachine } from "../../api/probe";
import { machineDetail, machineState, probeHealth } from "./connections";
import { kSmallSecondary, StatusWord } from "./DevicesSection";
import { useTranslation } from "../../i18n";

const kHeading = "px-3 py-2 text-xs font-medium uppercase tracking-wide text-ink-muted";

export interface MachinesTableProps {
  machines: RemoteMachine[];
  busy?: string; // the machine whose action runs
  onReconnect: (name: string) => void;
  onRemove: (name: string) => void;
}

export function MachinesTable({ machines, busy, onReconnect, onRemove }: MachinesTableProps) {
  const { t } = useTranslation();
  return (
    <table data-track-private className="w-full border-collapse text-left">
      <thead>
        <tr className="border-b border-stone-200 dark:border-stone-700">
          <th className={kHeading}>{t("settings.machines.columns.machine")}</th>
          <th className={kHeading}>{t("settings.machines.columns.status")}</th>
          <th className={`${kHeading} text-right`}>{t("settings.machines.columns.actions")}</th>
        </tr>
      </thead>
      <tbody>
        {machines.map((machine) => {
          const state = machineState(machine.state);
          const browser = machine.info?.kind === "browser";
          const health = probeHealth(machine.health);
          const connected = machine.state === "connected";
          return (
            <tr key={machine.name} className="border-b border-stone-100 align-top last:border-0 dark:border-stone-800">
              <td className="px-3 py-2.5">
                <div className="text-sm font-semibold">{machine.name}</div>
                <div className="font-mono text-xs text-ink-muted">{`${machine.host ?? ""}:${machine.port ?? ""}`}</div>
                <div className="text-xs text-ink-muted">
                  {browser ? t("settings.machines.chromeExtension") : machineDetail(machine.info)}
                </div>
              </td>
              <td className="px-3 py-2.5">
                <StatusWord tone={state.tone} text={state.key ? t(`settings.machines.state.${state.key}`) : (machine.state ?? "")} />
                {connected && browser && (health.paused || health.pending > 0) && (
                  <div className="text-xs text-ink-muted">
                    {health.paused
                      ? t("settings.machines.health.paused")
                      : t("settings.machines.health.pendingApprovals", { count: health.pending })}
                  </div>
                )}
                {!connected && machine.error && <div className="max-w-[20rem] text-xs text-ink-muted">{machine.error}</div>}
              </td>
              <td className="px-3 py-2.5">
                <div className="flex justify-end gap-2">
                  <button
                    type="button"
                    className={kSmallSecondary}
                    disabled={busy === machine.name}
                    onClick={() => onReconnect(machine.name)}
                  >
                    {t("settings.machines.reconnect")}
                  </button>
                  <button type="button" className={kSmallSecondary} disabled={busy === machine.name} onClick={() => onRemove(machine.name)}>
                    {t("settings.machines.remove")}
                  </button>
                </div>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
