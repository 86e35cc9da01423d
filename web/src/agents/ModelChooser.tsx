// The model an agent chats with: one option group per provider that can answer, saved at once when chosen.
import { WebsiteButton } from "../chat/SetupButtons";
import { pickable } from "./choices";
import { ModelSelect, useProviders } from "./ModelSelect";
import { kHelp, kLabel } from "./styles";
import { useTranslation } from "../i18n";

export interface ModelChooserProps {
  value: string;
  inCloud: boolean;
  canEdit: boolean;
  choose: (value: string) => void;
}

export function ModelChooser({ value, inCloud, canEdit, choose }: ModelChooserProps) {
  const { t } = useTranslation();
  const { providers, finished } = useProviders(inCloud);
  const groups = pickable(providers ?? []);
  const id = "agent-model";

  let control;
  if (groups.length > 0 || value) {
    control = <ModelSelect id={id} value={value} groups={groups} listed={finished} disabled={!canEdit} choose={choose} />;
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
