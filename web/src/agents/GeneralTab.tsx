// The General tab. An agent's: avatar and model side by side, the home, and for made agents their identity,
// label and delete row. A task's: its identity, label, browser settings and delete row, and nothing else.
import { useEffect, useState, type ReactNode } from "react";
import type { AgentDetail } from "../api/agents";
import { Avatar } from "../avatars/Avatar";
import { AvatarPicker } from "../avatars/AvatarPicker";
import { kBuiltInAgent } from "../chat/transcript";
import { kCloudHome } from "../platform/constants";
import type { Config, EditedValues, SetValues } from "./config";
import { HomeChoice } from "./HomeChoice";
import { ModelChooser } from "./ModelChooser";
import type { FormKind } from "./SettingsForm";
import { kField, kHelp, kLabel, kSecondary } from "./styles";
import { useTranslation } from "../i18n";
import { storedMomentText } from "../i18n/dates";
import { Tooltip } from "../ui/Tooltip";
import { useConfirm } from "../ui/useConfirm";

export interface GeneralTabProps {
  kind: FormKind;
  detail: AgentDetail;
  saved: Config;
  values: EditedValues;
  set: SetValues;
  canEdit: boolean;
  busy: boolean;
  deleting: boolean;
  hideIdentity?: boolean;
  chooseModel: (value: string) => void;
  applyAvatar: (value: string) => Promise<void>;
  chooseHome: (home: string, homeName: string) => void;
  remove?: () => Promise<void>;
  submit: () => void;
  top?: ReactNode;
  bottom?: ReactNode;
  browser?: ReactNode;
}

function IdentityRow({ name, value, mono, title }: { name: string; value: string; mono?: boolean; title?: string }) {
  return (
    <div className="flex flex-col">
      <dt className="text-xs font-bold text-ink-muted">{name}</dt>
      <Tooltip text={title ?? ""}>
        <dd className={`text-sm break-all ${mono ? "font-mono" : ""}`} data-track-private="">
          {value}
        </dd>
      </Tooltip>
    </div>
  );
}

export function GeneralTab(props: GeneralTabProps) {
  const { t, i18n } = useTranslation();
  const { detail, values, canEdit, kind } = props;
  const [picking, setPicking] = useState(false);
  const name = detail.agent_name;
  const builtIn = kind === "agent" && name === kBuiltInAgent;
  const label = values.label.trim() || name;
  const none = t("agents.general.none");

  useEffect(() => {
    if (!picking) return;
    // Escape closes only the picker, before the panel hears it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setPicking(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [picking]);

  const deleteTexts = kind === "task" ? "agents.general.deleteTask" : "agents.general.delete";
  const { ask, dialog: confirmDialog } = useConfirm();
  const remove = async () => {
    const yes = await ask({
      title: t(`${deleteTexts}.title`),
      text: t(`${deleteTexts}.confirm`, { name }),
      confirm: t(`${deleteTexts}.button`),
    });
    if (yes) await props.remove?.();
  };
  const isAgent = kind === "agent";
  const identity = !builtIn && !props.hideIdentity;

  return (
    <div className="flex flex-col gap-5">
      {props.top}
      {isAgent && (
        <div className="grid gap-5 md:grid-cols-2">
          <div className="flex items-start gap-3">
            <Avatar value={values.avatar} label={label} size={64} />
            <div className="flex flex-col gap-1.5">
              <span className={kLabel}>{t("agents.general.avatar")}</span>
              <p className={kHelp}>{t("agents.general.avatarHelp")}</p>
              {canEdit && (
                <button
                  type="button"
                  data-track-label="Change agent avatar"
                  onClick={() => setPicking(true)}
                  className={`${kSecondary} self-start`}
                >
                  {t("agents.general.changeAvatar")}
                </button>
              )}
            </div>
          </div>
          <ModelChooser value={values.chat_model} inCloud={props.saved.home === kCloudHome} canEdit={canEdit} choose={props.chooseModel} />
        </div>
      )}
      {isAgent && (
        <HomeChoice home={typeof props.saved.home === "string" ? props.saved.home : ""} canEdit={canEdit} choose={props.chooseHome} />
      )}
      {identity && (
        <>
          <dl className="grid grid-cols-2 gap-3 md:grid-cols-4">
            <IdentityRow
              name={t(kind === "task" ? "agents.general.identity.taskName" : "agents.general.identity.agentName")}
              value={name}
              mono
            />
            <IdentityRow
              name={t(kind === "task" ? "agents.general.identity.taskId" : "agents.general.identity.agentId")}
              value={detail.id || none}
            />
            <IdentityRow name={t("agents.general.identity.updatedAt")} value={storedMomentText(detail.updated_at, i18n.language) ?? none} />
            <IdentityRow
              name={t("agents.general.identity.creator")}
              value={detail.creator_name || detail.creator || none}
              title={detail.creator ?? undefined}
            />
          </dl>
          <label className="flex flex-col gap-1.5">
            <span className={kLabel}>{t("agents.general.label")}</span>
            <input
              value={values.label}
              readOnly={!canEdit}
              disabled={!canEdit}
              placeholder={t("agents.general.labelPlaceholder")}
              data-track-private=""
              onChange={(e) => props.set({ label: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") props.submit();
              }}
              className={kField}
            />
          </label>
        </>
      )}
      {props.browser && (
        <section className="flex flex-col gap-2">
          <h3 className={kLabel}>{t("agents.form.capabilities")}</h3>
          {props.browser}
        </section>
      )}
      {identity && canEdit && props.remove && (
        <div className="flex items-center justify-between gap-3 rounded-lg border border-red-200 px-3 py-2 dark:border-red-900">
          <p className="text-sm text-stone-600 dark:text-stone-300">{t(`${deleteTexts}.note`)}</p>
          <Tooltip text={t(`${deleteTexts}.title`) ?? ""}>
            <button
              type="button"
              disabled={props.busy}
              onClick={() => void remove()}
              className="rounded-md bg-red-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-red-700 disabled:opacity-50"
            >
              {props.deleting ? t("agents.general.delete.deleting") : t(`${deleteTexts}.button`)}
            </button>
          </Tooltip>
        </div>
      )}
      {props.bottom}
      {confirmDialog}
      {isAgent && picking && <AvatarPicker value={values.avatar} label={label} apply={props.applyAvatar} close={() => setPicking(false)} />}
    </div>
  );
}
