// The select of an AI model: one option group per provider that can answer, and the provider list it is
// drawn from.
import { useEffect, useState } from "react";
import { getModels, type ProviderModels } from "../api/agents";
import { kAiProvidersChanged } from "../platform/constants";
import { providerName } from "../settings/providers";
import { kField } from "./styles";
import { useTranslation } from "../i18n";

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
  listed: boolean; // the provider list has answered (loaded or failed)
  disabled: boolean;
  choose: (value: string) => void;
  label?: string; // the accessible name, when no label element names the select
}

// One option group per pickable provider; a chosen model that none offers stays as "(unavailable)" once the
// list has answered, and as itself until then.
export function ModelSelect({ id, value, groups, listed, disabled, choose, label }: ModelSelectProps) {
  const { t } = useTranslation();
  const groupLabel = (p: ProviderModels) => {
    const label = providerName(t, p.provider, p.label);
    return p.via ? t("agents.model.through", { label, desktop: p.via }) : label;
  };
  const offered = groups.some((p) => p.models.some((m) => `${p.provider}:${m.id}` === value));
  return (
    <select id={id} aria-label={label} value={value} disabled={disabled} onChange={(e) => choose(e.target.value)} className={kField}>
      {value && !offered && <option value={value}>{listed ? t("agents.model.unavailable", { model: value }) : value}</option>}
      {!value && <option value="">{t("agents.model.choose")}</option>}
      {groups.map((p) => (
        <optgroup key={p.provider} label={groupLabel(p)}>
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
