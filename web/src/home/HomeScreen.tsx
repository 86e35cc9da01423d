import { useEffect, useState } from "react";
import { AvatarWithPresence } from "../avatars/Avatar";
import { ConversationView } from "../chat/ConversationView";
import { kBuiltInAgent } from "../chat/transcript";
import { ErrorBox } from "../ui/ErrorBox";
import type { PanelTab, Route } from "../platform/route";
import { agentOfKey, kHubKey } from "../platform/constants";
import { useStore } from "../platform/store";
import { EraserIcon, HubIcon, TopicIcon } from "./icons";
import { agentsStore, presenceOf, refreshAgents, topicsStore, usePresence, type AgentEntry } from "./stores";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

const kBuiltInFallback: AgentEntry = { name: kBuiltInAgent, label: "Quorvia", avatar: "", home: "" };

export interface HomeScreenProps {
  conversation: string;
  navigate: (route: Route) => void;
  welcome?: () => void; // first run: clears the flag
}

// The hash route that opens `agent`'s settings on `tab` from Home.
export function settingsRoute(conversation: string, agent: string, tab: PanelTab = "property"): Route {
  const route: Route = { section: "home", conversation, settings: tab };
  if (agent !== kBuiltInAgent) route.agent = agent;
  return route;
}

function Gone({ text, onBack }: { text: string; onBack: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-4">
      <h1 className="text-stone-600 dark:text-stone-300">{text}</h1>
      <button
        type="button"
        data-track-label="Home topic gone back"
        onClick={onBack}
        className="rounded-md bg-primary-600 px-4 py-2 text-sm font-medium text-white hover:bg-primary-700"
      >
        {t("home.backToHub")}
      </button>
    </div>
  );
}

// The chosen conversation under its header.
export function HomeScreen({ conversation: key, navigate, welcome }: HomeScreenProps) {
  const { t } = useTranslation();
  const agents = useStore(agentsStore);
  const topics = useStore(topicsStore);
  const presence = usePresence();
  const [clearCount, setClearCount] = useState(0);

  useEffect(() => {
    if (!agents.items) void refreshAgents();
  }, [agents.items]);

  const openHub = () => navigate({ section: "home" });
  const dmAgent = agentOfKey(key);
  const isTopic = key !== kHubKey && dmAgent === undefined;
  if (agents.error && !agents.items) return <ErrorBox text={agents.error} />;
  if (!agents.items || (isTopic && !topics.items)) return <p className="p-4 text-ink-muted">{t("chat.loading")}</p>;
  const topic = isTopic ? topics.items?.find((x) => x.id === key) : undefined;
  const dm = dmAgent !== undefined ? agents.items.find((a) => a.name === dmAgent) : undefined;
  if (dmAgent !== undefined && !dm) return <Gone text={t("home.agentGone")} onBack={openHub} />;
  if (isTopic && !topic) return <Gone text={t("home.topicGone")} onBack={openHub} />;

  const own = dm ?? agents.items.find((a) => a.name === kBuiltInAgent) ?? kBuiltInFallback;
  const openSettings = (agent: string, tab?: PanelTab) => navigate(settingsRoute(key, agent, tab));
  const dmPresence = dm ? presenceOf(dm.home, presence) : undefined;
  const iconButton =
    "rounded-md p-1.5 text-ink-muted hover:bg-stone-100 hover:text-stone-800 dark:hover:bg-stone-800 dark:hover:text-stone-100";

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <header className="flex items-center gap-3 border-b border-stone-200 pb-3 dark:border-stone-700">
        {dm && (
          <Tooltip text={t("chat.openSettings", { name: dm.label })}>
            <button
              type="button"
              aria-label={t("chat.openSettings", { name: dm.label })}
              data-track-label="Home Quorvia picture"
              onClick={() => openSettings(dm.name)}
            >
              <AvatarWithPresence value={dm.avatar} label={dm.label} size={28} presence={dmPresence} />
            </button>
          </Tooltip>
        )}
        <h1 className="flex flex-1 items-center gap-2 text-lg font-semibold" data-track-private={dm || topic ? "" : undefined}>
          {topic && (
            <>
              <TopicIcon size={18} />
              {topic.name}
            </>
          )}
          {dm && (
            <>
              {dm.label}
              {dmPresence === "offline" && <span className="text-xs font-normal text-ink-muted">{t("home.offline")}</span>}
            </>
          )}
          {!dm && !topic && (
            <>
              <HubIcon size={18} />
              {t("home.hub")}
            </>
          )}
        </h1>
        <Tooltip text={t("home.clear")}>
          <button
            type="button"
            aria-label={t("home.clear")}
            data-track-label="Terminal clear"
            onClick={() => setClearCount((n) => n + 1)}
            className={iconButton}
          >
            <EraserIcon />
          </button>
        </Tooltip>
        {dm && (
          <Tooltip text={t("home.settings")}>
            <button
              type="button"
              aria-label={t("home.settings")}
              data-track-label="Home settings"
              onClick={() => openSettings(dm.name)}
              className={iconButton}
            >
              ⚙
            </button>
          </Tooltip>
        )}
      </header>
      <ConversationView
        key={key}
        conversationKey={key}
        own={own}
        agents={agents.items}
        hub={dm === undefined}
        topicName={topic?.name}
        clearCount={clearCount}
        welcome={key === kHubKey ? welcome : undefined}
        openSettings={openSettings}
      />
    </div>
  );
}
