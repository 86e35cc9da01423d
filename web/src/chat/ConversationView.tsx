import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { accountStore, personName, profileStore } from "../account/accountStore";
import type { SetupCode } from "../api/client";
import { errorText } from "../api/client";
import { cancelTurn, postTurn } from "../api/home";
import { ErrorBox } from "../ui/ErrorBox";
import type { PanelTab } from "../platform/route";
import { presenceOf, usePresence, type AgentEntry } from "../home/stores";
import { useStore } from "../platform/store";
import { track } from "../usage/usage";
import { Composer } from "./Composer";
import { conversationFor, newId, nowIso, runTurn } from "./conversation";
import { mentionedAgent, mentionWithoutRequest } from "./mentions";
import { RunList } from "./RunList";
import { TurnRunning, type RunAgent } from "./RunRow";
import { ThinkingIndicator } from "./ThinkingIndicator";
import { ThreadPanel } from "./ThreadPanel";
import { Transcript, type TranscriptHandle } from "./Transcript";
import { questionsAsText, threadAgent, threadMessages, toggleReaction, withId, withoutReactionCalls } from "./threads";
import { kBuiltInAgent, type PageMessage } from "./transcript";
import { useTranslation } from "../i18n";

export interface ConversationViewProps {
  conversationKey: string;
  own: AgentEntry; // the view's own agent
  agents: AgentEntry[];
  hub: boolean; // the Hub or a topic, rather than a direct message
  topicName?: string;
  clearCount: number;
  welcome?: () => void; // first run in the Hub: called once after the welcome step
  openSettings: (agent: string, tab?: PanelTab) => void;
}

interface Running {
  agent: string;
  thread?: string;
}

// One conversation: its transcript, the thread beside it, the composer, and the turn cycle.
export function ConversationView(props: ConversationViewProps) {
  const { t } = useTranslation();
  const { conversationKey: key, own, agents, hub } = props;
  const conversation = useMemo(() => conversationFor(key), [key]);
  const { state, loadError, partial } = useSyncExternalStore(conversation.subscribe, conversation.get);
  const profile = useStore(profileStore);
  const account = useStore(accountStore.store).status;
  const person = personName(profile, account);
  const presence = usePresence();

  const [running, setRunning] = useState<Running>();
  const [error, setError] = useState<string>();
  const [halted, setHalted] = useState(false);
  const [hint, setHint] = useState(false);
  const [openThread, setOpenThread] = useState<string>();
  const [picker, setPicker] = useState<string>();
  const [text, setText] = useState("");
  const [threadText, setThreadText] = useState("");
  const turn = useRef<{ id: string; stop: boolean }>(undefined);
  const mounted = useRef(true);
  const transcript = useRef<TranscriptHandle>(null);

  useEffect(() => {
    mounted.current = true;
    const detach = conversation.attach();
    return () => {
      mounted.current = false;
      detach();
    };
  }, [conversation]);

  useEffect(() => {
    const onFocus = () => {
      if (!turn.current) void conversation.refresh();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [conversation]);

  const byName = useMemo(() => new Map(agents.map((a) => [a.name, a])), [agents]);
  const agentOf = useCallback(
    (name: string): RunAgent => {
      const entry = byName.get(name) ?? (name === own.name ? own : undefined);
      return {
        label: entry?.label ?? name,
        avatar: entry?.avatar ?? "",
        presence: entry ? presenceOf(entry.home, presence) : undefined,
      };
    },
    [byName, own, presence],
  );

  // Clearing: each increase of the counter after the first render empties the transcript.
  const cleared = useRef(props.clearCount);
  useEffect(() => {
    if (props.clearCount === cleared.current) return;
    cleared.current = props.clearCount;
    if (turn.current || !conversation.state) return;
    track("Chat Cleared", { turns: conversation.state.messages.filter((m) => m.role === "user").length });
    conversation.update((s) => ({ ...s, messages: [], stopped: false, trimmed: 0, assumedWindow: undefined }));
    setError(undefined);
    setHalted(false);
    setHint(false);
    setOpenThread(undefined);
  }, [props.clearCount, conversation]);

  // The first-run welcome, once per view; the flag may arrive after the view was made.
  const welcomed = useRef(false);
  const ready = state !== undefined;
  const { welcome } = props;
  useEffect(() => {
    if (!ready || !welcome || welcomed.current) return;
    welcomed.current = true;
    if (conversation.state?.messages.length === 0) {
      const builtIn = byName.get(kBuiltInAgent);
      const hello = person ? t("chat.welcome.hello", { name: person }) : t("chat.welcome.helloThere");
      const content = t("chat.welcome.text", { hello, agent: builtIn?.label ?? "Quorvia", name: kBuiltInAgent });
      conversation.update((s) => ({ ...s, messages: [...s.messages, { role: "assistant", content, tool_calls: [], ts: nowIso() }] }));
      track("Welcome Shown");
    }
    welcome();
  }, [ready, welcome, conversation, byName, person, t]);

  // Any change shows the newest message, except the older messages coming in above those shown first:
  // the transcript keeps the view on what it showed.
  const shownPartial = useRef(false);
  useLayoutEffect(() => {
    if (!shownPartial.current || partial) transcript.current?.toNewest();
    shownPartial.current = partial === true;
  }, [state, running, partial]);

  // The main transcript's messages, worked out again only when the messages change (not on each key
  // pressed in the composer).
  const messages = state?.messages;
  const main = useMemo(() => withoutReactionCalls((messages ?? []).filter((m) => !m.thread_of)), [messages]);

  const setupText = useCallback((code: SetupCode, label: string) => t(`chat.setup.${code}`, { name: label }), [t]);

  const send = async (raw: string, thread?: string) => {
    const content = raw.trim();
    const current = conversation.state;
    if (content === "" || turn.current || running || !current) return;
    if (thread === undefined) {
      const only = mentionWithoutRequest(content, agents);
      if (only) {
        setError(t("chat.mentionOnly", { name: only }));
        return;
      }
    }
    const putBack = thread === undefined ? setText : setThreadText;
    putBack("");
    const user: PageMessage = { role: "user", content, ts: nowIso(), id: newId() };
    if (thread !== undefined) user.thread_of = thread;
    let agent = hub ? mentionedAgent(content, agents) : own.name;
    if (!agent && thread !== undefined) {
      const root = current.messages.find((m) => m.id === thread);
      if (root) agent = threadAgent(root, threadMessages(thread, current.messages), own.name);
    }
    setError(undefined);
    setHalted(false);
    if (!agent) {
      conversation.update((s) => ({ ...s, messages: [...s.messages, user], stopped: false }));
      setHint(true);
      track("Chat Message Posted");
      return;
    }
    setHint(false);
    const handle = { id: newId(), stop: false };
    turn.current = handle;
    setRunning({ agent, thread });
    const outcome = await runTurn(
      conversation,
      { agent, label: agentOf(agent).label, own: own.name, user, thread, turnId: handle.id },
      { post: postTurn, setupText, stopAsked: () => handle.stop },
    );
    turn.current = undefined;
    if (!mounted.current) return;
    setRunning(undefined);
    if (outcome.kind === "answered" && outcome.openedThread) setOpenThread(outcome.openedThread);
    if (outcome.kind === "stopped") {
      putBack(content);
      setHalted(true);
    }
    if (outcome.kind === "failed") {
      putBack(content);
      setError(outcome.error);
    }
  };

  const stop = () => {
    const handle = turn.current;
    if (!handle || handle.stop) return;
    handle.stop = true;
    cancelTurn(handle.id).catch((e: unknown) => {
      handle.stop = false;
      setError(errorText(e));
    });
  };

  // What the runs are drawn with stays the same object from one drawing to the next, so that the runs
  // whose messages did not change are not drawn again.
  const react = useCallback(
    (target: PageMessage, emoji: string) =>
      conversation.update((s) => ({ ...s, messages: toggleReaction(s.messages, target, emoji, "you") })),
    [conversation],
  );

  const openThreadOn = useCallback(
    (anchor: PageMessage) => {
      let id = anchor.id;
      if (!id) {
        const fresh = newId();
        id = fresh;
        conversation.update((s) => ({ ...s, messages: withId(s.messages, anchor, fresh) }));
      }
      setOpenThread(id);
    },
    [conversation],
  );

  const { openSettings } = props;
  const openSettingsRef = useRef(openSettings);
  useLayoutEffect(() => {
    openSettingsRef.current = openSettings;
  }, [openSettings]);
  const openAgent = useCallback((agent: string, tab?: PanelTab) => openSettingsRef.current(agent, tab), []);

  const avatar = typeof profile?.avatar === "string" ? profile.avatar : undefined;
  const personShown = useMemo(() => ({ name: person, avatar }), [person, avatar]);

  // The agent thinking in the main transcript (`where` undefined) or in a thread.
  const thinking = useCallback(
    (where?: string) =>
      running && running.thread === where ? (
        <ThinkingIndicator label={agentOf(running.agent).label} avatar={agentOf(running.agent).avatar} />
      ) : null,
    [running, agentOf],
  );

  // What the transcript draws after its last run, made again only when it changes, so that a key pressed
  // in the composer does not draw the transcript again.
  const { topicName } = props;
  const tail = useMemo(() => {
    if (!state) return null;
    const notice = "px-2 py-1 text-sm text-ink-muted italic";
    return (
      <>
        {state.messages.length === 0 && !hub && <EmptyDirect label={own.label} />}
        {state.messages.length === 0 && hub && topicName !== undefined && <EmptyTopic name={topicName} />}
        {state.trimmed > 0 && <p className={notice}>{t("chat.trimmed", { count: state.trimmed })}</p>}
        {state.assumedWindow !== undefined && <p className={notice}>{t("chat.windowAssumed", { tokens: state.assumedWindow })}</p>}
        {state.stopped && <p className={notice}>{t("chat.toolLimit")}</p>}
        {halted && <p className={notice}>{t("chat.halted")}</p>}
        {hint && <p className={notice}>{t("chat.noMention")}</p>}
        {thinking(undefined)}
        <div data-testid="transcript-end" />
      </>
    );
  }, [state, hub, topicName, own.label, halted, hint, thinking, t]);

  if (loadError !== undefined) return <ErrorBox text={loadError} />;
  if (!state) return <p className="p-4 text-ink-muted">{t("chat.loading")}</p>;

  const common = {
    all: state.messages,
    own: own.name,
    agentOf,
    person: personShown,
    images: state.images,
    picker,
    onPicker: setPicker,
    onReact: react,
    onOpenAgent: openAgent,
  };
  const root = openThread ? state.messages.find((m) => m.id === openThread && !m.thread_of) : undefined;
  return (
    <TurnRunning.Provider value={running !== undefined}>
      <div className="flex min-h-0 flex-1 gap-3">
        <div className="flex min-w-0 flex-1 flex-col">
          <Transcript {...common} ref={transcript} messages={main} onOpenThread={openThreadOn} tail={tail} />
          {error && <ErrorBox text={error} />}
          <div className="pt-2">
            <Composer
              text={text}
              onText={setText}
              onSend={() => void send(text)}
              onStop={stop}
              running={running !== undefined}
              placeholder={hub ? t("chat.composer.hub") : t("chat.composer.dm", { name: own.label })}
              agents={agents}
            />
          </div>
        </div>
        {root && openThread && (
          <ThreadPanel
            running={running !== undefined}
            text={threadText}
            onText={setThreadText}
            onSend={() => void send(threadText, openThread)}
            onClose={() => setOpenThread(undefined)}
          >
            <RunList
              {...common}
              scope="thread:"
              messages={withoutReactionCalls(
                questionsAsText([root, ...threadMessages(openThread, state.messages)], state.messages, person),
              )}
            />
            {thinking(openThread)}
          </ThreadPanel>
        )}
      </div>
    </TurnRunning.Provider>
  );
}

function EmptyTopic({ name }: { name: string }) {
  const { t } = useTranslation();
  return (
    <div className="px-2 py-6">
      <h2 className="flex items-center gap-2 text-xl font-semibold">
        <span aria-hidden="true">#</span>
        {name}
      </h2>
      <p className="mt-1 text-ink-muted">{t("chat.emptyTopic", { name })}</p>
    </div>
  );
}

function EmptyDirect({ label }: { label: string }) {
  const { t } = useTranslation();
  return (
    <div className="px-2 py-6">
      <h2 className="text-xl font-semibold">{label}</h2>
      <p className="mt-1 text-ink-muted">{t("chat.emptyDm", { name: label })}</p>
    </div>
  );
}
