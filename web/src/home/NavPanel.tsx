import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../api/client";
import { AvatarWithPresence } from "../avatars/Avatar";
import { showToast } from "../ui/toasts";
import { kDmPrefix, kHubKey } from "../platform/constants";
import { kStorageKeys, readStored, writeStored } from "../platform/storage";
import { useStore } from "../platform/store";
import { AddAgentDialog } from "./AddAgentDialog";
import { HubIcon, TopicIcon } from "./icons";
import { addTopic, agentsStore, presenceOf, refreshAgents, refreshTopics, removeTopic, topicsStore, usePresence } from "./stores";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";
import { useConfirm } from "../ui/useConfirm";

function useOpenSection(key: string): [boolean, (open: boolean) => void] {
  const [open, setOpen] = useState(() => readStored(key, "1") !== "0");
  return [
    open,
    (next) => {
      setOpen(next);
      writeStored(key, next ? "1" : "0");
    },
  ];
}

const kRow = "group/row flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-sm hover:bg-white/10";
const kCurrent = "bg-white/20 font-semibold";

function Section(props: {
  title: string;
  open: boolean;
  onToggle: () => void;
  toggleLabel: string;
  addLabel: string;
  addTrackLabel: string;
  onAdd: () => void;
  children: ReactNode;
}) {
  return (
    <div className="mt-4">
      <div className="group/head flex items-center justify-between">
        <button
          type="button"
          aria-expanded={props.open}
          data-track-label={props.toggleLabel}
          onClick={props.onToggle}
          className="flex items-center gap-1 text-xs font-semibold tracking-wide text-white/70 uppercase hover:text-white"
        >
          <span aria-hidden="true" className={`inline-block transition-transform ${props.open ? "rotate-90" : ""}`}>
            ›
          </span>
          {props.title}
        </button>
        <Tooltip text={props.addLabel}>
          <button
            type="button"
            aria-label={props.addLabel}
            data-track-label={props.addTrackLabel}
            onClick={props.onAdd}
            className="rounded px-1.5 text-white/70 opacity-0 group-hover/head:opacity-100 hover:bg-white/10 hover:text-white focus:opacity-100"
          >
            +
          </button>
        </Tooltip>
      </div>
      {props.open && (
        <ul data-track-private className="mt-1 flex flex-col gap-0.5">
          {props.children}
        </ul>
      )}
    </div>
  );
}

// Home's navigation: the Hub, the topics and one direct message per agent.
export function NavPanel({ current, onOpen }: { current: string; onOpen: (key: string) => void }) {
  const { t } = useTranslation();
  const topics = useStore(topicsStore);
  const agents = useStore(agentsStore);
  const presence = usePresence();
  const [topicsOpen, setTopicsOpen] = useOpenSection(kStorageKeys.homeTopicsOpen);
  const [dmsOpen, setDmsOpen] = useOpenSection(kStorageKeys.homeDmsOpen);
  const [adding, setAdding] = useState(false);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [addingAgent, setAddingAgent] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const refresh = () => {
      void refreshTopics();
      void refreshAgents();
    };
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, []);

  const startAdding = () => {
    setTopicsOpen(true);
    setName("");
    setAdding(true);
  };
  useEffect(() => {
    if (adding) field.current?.focus();
  }, [adding]);

  const submit = async () => {
    const trimmed = name.trim();
    if (trimmed === "") return setAdding(false);
    setCreating(true);
    try {
      const topic = await addTopic(trimmed);
      setAdding(false);
      onOpen(topic.id);
    } catch (e) {
      showToast({ kind: "error", text: errorText(e) });
    } finally {
      setCreating(false);
    }
  };

  const { ask, dialog: confirmDialog } = useConfirm();
  const remove = async (id: string, topicName: string) => {
    const yes = await ask({
      title: t("common.confirm.deleteTopic"),
      text: t("home.nav.confirmDelete", { name: topicName }),
      confirm: t("common.confirm.delete"),
    });
    if (!yes) return;
    try {
      await removeTopic(id);
      if (current === id) onOpen(kHubKey);
    } catch (e) {
      showToast({ kind: "error", text: errorText(e) });
    }
  };

  return (
    <nav
      aria-label={t("home.nav.label")}
      className="sticky top-0 flex h-screen w-60 shrink-0 flex-col overflow-y-auto border-l border-white/15 bg-[#4b3283] px-3 py-4 text-white"
    >
      <h2 className="px-2 text-lg font-semibold">{t("home.nav.label")}</h2>
      {confirmDialog}
      <button
        type="button"
        data-track-label="Home chat"
        aria-current={current === kHubKey ? "page" : undefined}
        onClick={() => onOpen(kHubKey)}
        className={`${kRow} mt-3 ${current === kHubKey ? kCurrent : ""}`}
      >
        <HubIcon />
        {t("home.hub")}
      </button>

      <Section
        title={t("home.nav.topics")}
        open={topicsOpen}
        onToggle={() => setTopicsOpen(!topicsOpen)}
        toggleLabel="Home topics toggle"
        addLabel={t("home.nav.addTopic")}
        addTrackLabel="Home add topic"
        onAdd={startAdding}
      >
        {topics.error && <li className="px-2 text-xs text-red-300">{topics.error}</li>}
        {(topics.items ?? []).map((topic) => (
          <li key={topic.id} className="group/item relative">
            <Tooltip text={topic.name}>
              <button
                type="button"
                aria-current={current === topic.id ? "page" : undefined}
                onClick={() => onOpen(topic.id)}
                className={`${kRow} pr-7 ${current === topic.id ? kCurrent : ""}`}
              >
                <TopicIcon />
                <span className="truncate">{topic.name}</span>
              </button>
            </Tooltip>
            <Tooltip text={t("home.nav.deleteTopic", { name: topic.name })}>
              <button
                type="button"
                aria-label={t("home.nav.deleteTopic", { name: topic.name })}
                data-track-label="Home delete topic"
                onClick={() => void remove(topic.id, topic.name)}
                className="absolute top-1 right-1 rounded px-1 text-xs text-white/70 opacity-0 group-hover/item:opacity-100 hover:bg-white/10 focus:opacity-100"
              >
                ×
              </button>
            </Tooltip>
          </li>
        ))}
        <li>
          {adding ? (
            <input
              ref={field}
              maxLength={80}
              placeholder={t("home.nav.topicPlaceholder")}
              aria-label={t("home.nav.topicName")}
              value={name}
              disabled={creating}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  void submit();
                } else if (e.key === "Escape") {
                  setAdding(false);
                }
              }}
              onBlur={() => name === "" && !creating && setAdding(false)}
              className="w-full rounded-md bg-white/15 px-2 py-1 text-sm text-white placeholder:text-white/50 focus:outline-none"
            />
          ) : (
            <button type="button" data-track-label="Home add topic row" onClick={startAdding} className={`${kRow} text-white/70`}>
              + {t("home.nav.addTopic")}
            </button>
          )}
        </li>
      </Section>

      <Section
        title={t("home.nav.dms")}
        open={dmsOpen}
        onToggle={() => setDmsOpen(!dmsOpen)}
        toggleLabel="Home direct messages toggle"
        addLabel={t("home.nav.addAgent")}
        addTrackLabel="Home add agent"
        onAdd={() => setAddingAgent(true)}
      >
        {agents.error && <li className="px-2 text-xs text-red-300">{agents.error}</li>}
        {(agents.items ?? []).map((agent) => {
          const key = kDmPrefix + agent.name;
          return (
            <li key={agent.name}>
              <Tooltip text={agent.label}>
                <button
                  type="button"
                  aria-current={current === key ? "page" : undefined}
                  onClick={() => onOpen(key)}
                  className={`${kRow} ${current === key ? kCurrent : ""}`}
                >
                  <AvatarWithPresence value={agent.avatar} label={agent.label} size={18} presence={presenceOf(agent.home, presence)} />
                  <span className="truncate">{agent.label}</span>
                </button>
              </Tooltip>
            </li>
          );
        })}
        <li>
          <button
            type="button"
            data-track-label="Home add agent row"
            onClick={() => setAddingAgent(true)}
            className={`${kRow} text-white/70`}
          >
            + {t("home.nav.addAgent")}
          </button>
        </li>
      </Section>
      {addingAgent && (
        <AddAgentDialog
          onClose={() => setAddingAgent(false)}
          onAdded={(agent) => {
            setAddingAgent(false);
            onOpen(kDmPrefix + agent.name);
          }}
        />
      )}
    </nav>
  );
}
