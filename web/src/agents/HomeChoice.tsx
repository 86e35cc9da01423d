// Where an agent lives: Quorvia Cloud, this computer or another of the person's desktops. Saved at once.
import { useEffect, useState } from "react";
import { getDesktops, getThisDesktop, type Desktop } from "../api/agents";
import { errorText, UnauthorizedError } from "../api/client";
import { kCloudHome } from "../platform/constants";
import { homeChoices } from "./choices";
import { kField, kHelp, kLabel } from "./styles";
import { useTranslation } from "../i18n";

export interface HomeChoiceProps {
  home: string; // the configuration's `home`, or ""
  canEdit: boolean;
  choose: (home: string, homeName: string) => void;
}

const kCloudName = "Quorvia Cloud";
const kAmber = "text-xs text-amber-700 dark:text-amber-400";

export function HomeChoice({ home, canEdit, choose }: HomeChoiceProps) {
  const { t } = useTranslation();
  const [here, setHere] = useState<{ install_id: string; name?: string }>();
  const [listed, setListed] = useState<Desktop[]>();
  const [problem, setProblem] = useState<string>();

  useEffect(() => {
    let live = true;
    getThisDesktop().then(
      (d) => live && setHere(d),
      () => undefined,
    );
    getDesktops().then(
      (answer) => live && setListed(answer.desktops ?? []),
      (e: unknown) => {
        if (!live) return;
        setListed([]);
        setProblem(e instanceof UnauthorizedError ? t("agents.home.signIn") : errorText(e));
      },
    );
    return () => {
      live = false;
    };
  }, [t]);

  const choices = homeChoices(listed ?? [], here);
  const value = home || here?.install_id || "";
  const chosen = choices.find((d) => d.install_id === value);
  const known = value === kCloudHome || chosen !== undefined;
  const nameOf = (d: Desktop) => d.name ?? d.install_id;
  const stateOf = (d: Desktop) =>
    d.disconnected_at ? t("agents.home.disconnected") : t(`agents.home.status.${d.status ?? "offline"}`, { defaultValue: d.status ?? "" });

  const onChange = (next: string) => {
    if (next === kCloudHome) return choose(next, kCloudName);
    choose(next, choices.find((d) => d.install_id === next)?.name ?? "");
  };

  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor="agent-home" className={kLabel}>
        {t("agents.home.label")}
      </label>
      <select
        id="agent-home"
        value={value}
        disabled={!canEdit || listed === undefined}
        onChange={(e) => onChange(e.target.value)}
        className={kField}
      >
        <option value={kCloudHome}>{t("agents.home.cloud")}</option>
        {choices.map((d) => (
          <option key={d.install_id} value={d.install_id}>
            {t("agents.home.option", {
              name: d.this ? t("agents.home.thisComputer", { name: nameOf(d) }) : nameOf(d),
              state: stateOf(d),
            })}
          </option>
        ))}
        {!known && value && <option value={value}>{t("agents.home.gone")}</option>}
      </select>
      {problem && <p className={kAmber}>{problem}</p>}
      {chosen?.disconnected_at ? (
        <p className={kAmber}>{t("agents.home.disconnectedNote", { name: nameOf(chosen) })}</p>
      ) : (
        chosen && chosen.status !== "running" && <p className={kAmber}>{t("agents.home.notRunningNote", { name: nameOf(chosen) })}</p>
      )}
      <p className={kHelp}>{t("agents.home.help")}</p>
      {home && <p className={kHelp}>{home === kCloudHome ? t("agents.home.cloudNote") : t("agents.home.desktopNote")}</p>}
    </div>
  );
}
