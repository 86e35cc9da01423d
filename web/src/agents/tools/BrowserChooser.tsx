// Picks the browser an agent drives: one of the browser machines known to this desktop, or the set-up of
// the probe for Chrome or Edge on this computer when it is not paired yet.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../api/client";
import { getProbeStatus, getRemoteMachines, type BrowserKind, type ProbeStatus, type RemoteMachine } from "../../api/probe";
import { BrowserSetupDialog } from "../../browserSetup/BrowserSetupDialog";
import { kBrowsers } from "../../platform/constants";
import { useTranslation } from "../../i18n";

export interface BrowserChooserProps {
  value: string; // the chosen machine, "" for none
  onChange: (machine: string) => void;
  emptyLabel: string;
  disabled?: boolean;
  id?: string; // for a label outside the chooser
  autoFocus?: boolean;
}

const kKnownStates = ["connecting", "unreachable", "auth_failed", "fingerprint_mismatch", "replaced"];

// A paired and registered probe's machine: the link of that browser kind on this computer.
const linkOf = (s: ProbeStatus) => (s.paired && s.installed && s.machine ? s.machine : undefined);

// Browser machines, and the machine each kind of browser on this computer is known as.
export async function loadBrowsers(): Promise<{ rows: RemoteMachine[]; links: Partial<Record<BrowserKind, string>> }> {
  const rows = await getRemoteMachines().then(
    (a) => (a.rows ?? []).filter((r) => r.info?.kind === "browser"),
    () => [],
  );
  const links: Partial<Record<BrowserKind, string>> = {};
  for (const { id } of kBrowsers) {
    const status = await getProbeStatus(id).catch(() => undefined);
    const link = status && linkOf(status);
    if (link) links[id] = link;
  }
  return { rows, links };
}

export function BrowserChooser(props: BrowserChooserProps) {
  const { t } = useTranslation();
  const { onChange } = props;
  const [rows, setRows] = useState<RemoteMachine[]>([]);
  const [links, setLinks] = useState<Partial<Record<BrowserKind, string>>>({});
  const [setup, setSetup] = useState<ProbeStatus>();
  const [problem, setProblem] = useState<string>();

  const reload = useCallback(() => {
    let live = true;
    void loadBrowsers().then((found) => {
      if (!live) return;
      setRows(found.rows);
      setLinks(found.links);
    });
    return () => {
      live = false;
    };
  }, []);
  useEffect(reload, [reload]);

  const names = rows.map((r) => r.name);
  const sorted = [...rows].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const stateWord = (state: string) =>
    kKnownStates.includes(state) ? t(`agents.tools.chooser.states.${state}`) : state.replaceAll("_", " ");

  const choose = (option: string) => {
    setProblem(undefined);
    if (option.startsWith("m:")) return onChange(option.slice(2));
    if (option === "") return onChange("");
    const kind = option.slice(2) as BrowserKind;
    getProbeStatus(kind).then(
      (status) => {
        const link = linkOf(status);
        if (link) {
          onChange(link);
          reload();
        } else {
          setSetup(status);
        }
      },
      (e: unknown) => setProblem(errorText(e)),
    );
  };

  // Machine names are free text, so each option's value says what kind of choice it is.
  const current = props.value ? `m:${props.value}` : "";
  return (
    <>
      <select
        id={props.id}
        autoFocus={props.autoFocus}
        aria-label={props.id ? undefined : t("agents.tools.chooser.label")}
        data-track-private
        disabled={props.disabled}
        value={current}
        onChange={(e) => choose(e.target.value)}
        className="w-full rounded-md border border-stone-300 bg-white px-2 py-1.5 text-sm disabled:opacity-60 dark:border-stone-600 dark:bg-stone-800"
      >
        <option value="">{props.emptyLabel}</option>
        {kBrowsers
          .filter((b) => {
            const link = links[b.id];
            return !link || !names.includes(link);
          })
          .map((b) => (
            <option key={b.id} value={`k:${b.id}`}>
              {t("agents.tools.chooser.onComputer", { browser: b.short })}
            </option>
          ))}
        {sorted.map((r) => (
          <option key={r.name} value={`m:${r.name}`}>
            {r.state && r.state !== "connected" ? `${r.name} (${stateWord(r.state)})` : r.name}
          </option>
        ))}
        {props.value && !names.includes(props.value) && <option value={current}>{props.value}</option>}
      </select>
      {problem && <p className="mt-1 text-sm text-red-700 dark:text-red-400">{problem}</p>}
      {setup && (
        <BrowserSetupDialog
          status={setup}
          onDone={(machine) => {
            setSetup(undefined);
            reload();
            onChange(machine);
          }}
          onCancel={() => setSetup(undefined)}
        />
      )}
    </>
  );
}
