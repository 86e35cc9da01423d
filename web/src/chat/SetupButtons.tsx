import { useEffect } from "react";
import { accountStore } from "../account/accountStore";
import { openInBrowser } from "../platform/bridge";
import { useStore } from "../platform/store";
import { useTranslation } from "../i18n";

const kPrimary = "rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:opacity-50";
const kPlain =
  "rounded-md border border-stone-300 px-3 py-1.5 text-sm font-medium hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-800";

export function WebsiteButton() {
  const { t } = useTranslation();
  const url = useStore(accountStore.store).status?.web_ai_providers_url;
  useEffect(() => void accountStore.refresh(), []);
  return (
    <button
      type="button"
      className={kPrimary}
      data-track-label="Open website AI Providers"
      disabled={typeof url !== "string" || url === ""}
      onClick={() => typeof url === "string" && void openInBrowser(url)}
    >
      {t("chat.setupButtons.website")}
    </button>
  );
}

// The ways out of a refused turn, under its message.
export function SetupButtons({ code, onOpenAgent }: { code: string; onOpenAgent: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="mt-2 flex flex-wrap gap-2">
      {code === "no_cloud_key" && <WebsiteButton />}
      {code !== "agent_offline" && code !== "no_cloud_key" && (
        <button
          type="button"
          className={kPrimary}
          data-track-label="Open AI Providers from chat"
          onClick={() => (window.location.hash = "#/settings/ai-providers")}
        >
          {t("chat.setupButtons.providers")}
        </button>
      )}
      <button type="button" className={kPlain} data-track-label="Choose agent model from chat" onClick={onOpenAgent}>
        {code === "agent_offline" ? t("chat.setupButtons.home") : t("chat.setupButtons.model")}
      </button>
    </div>
  );
}
