import { useRef, type KeyboardEvent } from "react";
import { kSettingsTabs, type SettingsTab } from "../frame/route";
import { ConnectionsTab } from "./connections/ConnectionsTab";
import { ProvidersTab } from "./ProvidersTab";
import { SystemTab } from "./SystemTab";
import { useTranslation } from "../i18n";

const kTabNames: Record<SettingsTab, string> = {
  "ai-providers": "sideNav.secondary.settingsAIProviders",
  connections: "sideNav.secondary.settingsMachines",
  system: "sideNav.secondary.settingsSystem",
};

// The Settings section: a tab row and the chosen tab under it. The frame holds the tab in the address.
export function SettingsScreen({ tab, onTab }: { tab: SettingsTab; onTab: (tab: SettingsTab) => void }) {
  const { t } = useTranslation();
  const tabRow = useRef<HTMLDivElement>(null);

  // Arrow keys move between the tabs; only the chosen tab is in the tab order.
  const move = (e: KeyboardEvent) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = kSettingsTabs[(kSettingsTabs.indexOf(tab) + step + kSettingsTabs.length) % kSettingsTabs.length];
    onTab(next);
    tabRow.current?.querySelector<HTMLElement>(`#settings-tab-${next}`)?.focus();
  };

  return (
    <div className="flex flex-col gap-4">
      <div
        ref={tabRow}
        role="tablist"
        aria-label={t("shell.headers.settings")}
        onKeyDown={move}
        className="flex gap-1 overflow-x-auto border-b border-stone-200 dark:border-stone-700"
      >
        {kSettingsTabs.map((key) => (
          <button
            key={key}
            id={`settings-tab-${key}`}
            type="button"
            role="tab"
            aria-selected={key === tab}
            aria-controls="settings-tab-panel"
            tabIndex={key === tab ? 0 : -1}
            data-track-label={"Settings " + key}
            onClick={() => onTab(key)}
            className={`-mb-px whitespace-nowrap border-b-2 px-3 py-2 text-sm font-medium ${
              key === tab
                ? "border-primary-600 text-primary-700 dark:border-primary-400 dark:text-primary-300"
                : "border-transparent text-stone-500 hover:text-stone-800 dark:text-stone-400 dark:hover:text-stone-100"
            }`}
          >
            {t(kTabNames[key])}
          </button>
        ))}
      </div>
      <div id="settings-tab-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab}`}>
        {tab === "ai-providers" ? <ProvidersTab /> : tab === "connections" ? <ConnectionsTab /> : <SystemTab />}
      </div>
    </div>
  );
}
