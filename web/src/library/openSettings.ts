// Opening an agent's settings panel on a tab, from a library: the frame opens Home with the panel.
import { buildHash, type PanelTab } from "../platform/route";
import { settingsRoute } from "../home/HomeScreen";
import { kHubKey } from "../platform/constants";

export function openAgentSettings(agent: string, tab: PanelTab): void {
  window.location.hash = buildHash(settingsRoute(kHubKey, agent, tab));
}
