import { kSettingsTabs, type SettingsTab } from "../platform/route";
import { ConnectionsTab } from "./connections/ConnectionsTab";
import { ProvidersTab } from "./ProvidersTab";
import { SystemTab } from "./SystemTab";
import { useTranslation } from "../i18n";
import { kSectionList, sectionTab, Tabs } from "../ui/Tabs";

const kTabNames: Record<SettingsTab, string> = {
  "ai-providers": "sideNav.secondary.settingsAIProviders",
  connections: "sideNav.secondary.settingsMachines",
  system: "sideNav.secondary.settingsSystem",
};

// The Settings section: a tab row and the chosen tab under it. The frame holds the tab in the address.
export function SettingsScreen({ tab, onTab }: { tab: SettingsTab; onTab: (tab: SettingsTab) => void }) {
  const { t } = useTranslation();
  return (
    <Tabs
      className="flex flex-col gap-4"
      tabs={kSettingsTabs.map((key) => ({ key, label: t(kTabNames[key]) }))}
      selected={tab}
      onSelect={onTab}
      label={t("shell.headers.settings")}
      idBase="settings-tab"
      listClassName={kSectionList}
      tabClassName={sectionTab}
    >
      {tab === "ai-providers" ? <ProvidersTab /> : tab === "connections" ? <ConnectionsTab /> : <SystemTab />}
    </Tabs>
  );
}
