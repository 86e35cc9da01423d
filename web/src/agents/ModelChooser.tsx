// The model an agent chats with: one option group per provider that can answer, saved at once when chosen.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { getModels, type ProviderModels } from "../api/agents";
import { WebsiteButton } from "../chat/SetupButtons";
import { kAiProvidersChanged } from "../platform/constants";
import { pickable } from "./choices";
import { kField, kHelp, kLabel } from "./styles";

export interface ModelChooserProps {
  value: string;
  inCloud: boolean;
  canEdit: boolean;
  choose: (value: string) => void;
}

// The provider list of the models route, fetched again whenever the AI providers change; `finished` once
// a request has answered (loaded or failed).
export function useProviders(inCloud: boolean): { providers?: ProviderModels[]; finished: boolean } {
  const [providers, setProviders] = useState<ProviderModels[]>();
  const [finished, setFinished] = useState(false);

  useEffect(() => {
    let live = true;
    const load = () =>
      getModels(inCloud).then(
        (answer) => live && (setProviders(answer.providers ?? []), setFinished(true)),
        () => live && setFinished(true),
      );
    void load();
    window.addEventListener(kAiProvidersChanged, load);
    return () => {
      live = false;
      window.removeEventListener(kAiProvidersChanged, load);
    };
  }, [inCloud]);

  return { providers, finished };
}

export interface ModelSelectProps {
  id: string;
  value: string;
  groups: ProviderModels[]; // the pickable providers
  disabled: boolean;
  choose: (value: string) => void;
  label?: string; // the accessible name, when no label element names the select
}

// One option group per pickable provider; a chosen model that none offers stays as "(unavailable)".
export function ModelSelect({ id, value, groups, disabled, choose, label }: ModelSelectProps) {
  const { t } = useTranslation();
  const offered = groups.some((p) => p.models.some((m) => `${p.provider}:${m.id}` === value));
  return (
    <select id={id} aria-label={label} value={value} disabled={disabled} onChange={(e) => choose(e.target.value)} className={kField}>
      {value && !offered && <option value={value}>{t("agents.model.unavailable", { model: value })}</option>}
      {!value && <option value="">{t("agents.model.choose")}</option>}
      {groups.map((p) => (
        <optgroup key={p.provider} label={p.via ? t("agents.model.through", { label: p.label, desktop: p.via }) : p.label}>
          {p.models.map((m) => (
            <option key={m.id} value={`${p.provider}:${m.id}`}>
              {m.label}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}

export function ModelChooser({ value, inCloud, canEdit, choose }: ModelChooserProps) {
  const { t } = useTranslation();
  const { providers, finished } = useProviders(inCloud);
  const groups = pickable(providers ?? []);
  const id = "agent-model";

  let control;
  if (groups.length > 0 || value) {
    control = <ModelSelect id={id} value={value} groups={groups} disabled={!canEdit} choose={choose} />;
  } else if (finished) {
    control = inCloud ? (
      <WebsiteButton />
    ) : (
      <button
        type="button"
        data-track-label="Open AI Providers from agent"
        onClick={() => (window.location.hash = "#/settings/ai-providers")}
        className="self-start rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700"
      >
        {t("agents.model.openProviders")}
      </button>
    );
  }

  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className={kLabel}>
        {t("agents.model.label")}
      </label>
      {control}
      <p className={kHelp}>{t("agents.model.help")}</p>
    </div>
  );
}
