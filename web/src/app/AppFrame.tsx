import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { accountStore, loadProfileOnce, profileStore, reminderName } from "../account/accountStore";
import { AgentPanel } from "../agents/AgentPanel";
import { errorText } from "../api/client";
import { ApprovalDialog } from "../approvals/ApprovalDialog";
import { completeOnboarding, getCloudStatus, getMe, getSystemSettings } from "../api/routes";
import { getTasks, type Task } from "../api/tasks";
import { setSaveFailedHandler } from "../chat/conversation";
import { startReminderPoll } from "../chat/reminders";
import { kBuiltInAgent } from "../chat/transcript";
import { HomeScreen } from "../home/HomeScreen";
import { NavPanel } from "../home/NavPanel";
import { setLanguage, useTranslation } from "../i18n";
import { SkillsLibrary } from "../library/SkillsLibrary";
import { ProfileScreen } from "../profile/ProfileScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { ToolsLibrary } from "../library/ToolsLibrary";
import { onCloudChanged } from "../platform/bridge";
import { agentOfKey, kAppChanged, kHubKey } from "../platform/constants";
import { loadTheme } from "../platform/theme";
import { TasksScreen } from "../tasks/TasksScreen";
import { addPrivateNames, startUsage } from "../usage/usage";
import { cloudChangeBatcher } from "./cloudChanges";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { Rail } from "./Rail";
import { buildHash, defaultRoute, parseHash, type Route, type Section, type TaskTab } from "../platform/route";
import { showToast } from "../ui/toasts";
import { hasUnsavedEdits } from "../ui/unsaved";
import { UpdateNotice } from "./UpdateNotice";

function useHashRoute(): [Route, (route: Route) => void] {
  const [route, setRoute] = useState(() => parseHash(window.location.hash));
  useEffect(() => {
    const follow = () => setRoute(parseHash(window.location.hash));
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  const navigate = useCallback((next: Route) => {
    const hash = buildHash(next);
    if (hash !== window.location.hash.replace(/^#/, "")) window.location.hash = hash;
    else setRoute(next);
  }, []);
  return [route, navigate];
}

const kHeaderKeys: Partial<Record<Section, string>> = {
  tasks: "shell.headers.tasks",
  tools: "shell.headers.tools",
  skills: "shell.headers.skills",
  profile: "profile.title",
  settings: "shell.headers.settings",
};

// The application around its screens: rail, header, error text, cloud banner, update notice, and the
// page-wide reactions to cloud changes.
export function AppFrame() {
  const { t } = useTranslation();
  const [route, navigate] = useHashRoute();
  const [error, setError] = useState<string>();
  const [role, setRole] = useState<string>();
  const [email, setEmail] = useState<string>();
  const [meRead, setMeRead] = useState(false);
  const [firstRun, setFirstRun] = useState(false);
  const [cloudProblem, setCloudProblem] = useState<string>();
  const [tasks, setTasks] = useState<Task[]>();
  const [creating, setCreating] = useState(false);
  const [generation, setGeneration] = useState(0);
  const routeRef = useRef(route);
  routeRef.current = route;

  const loadCloudStatus = useCallback(() => {
    getCloudStatus().then(
      (s) => setCloudProblem(s.error ?? undefined),
      () => setCloudProblem(undefined),
    );
  }, []);

  // Resolves once the list is in (or its failure shown), so that a screen can wait for its change to show.
  const loadTasks = useCallback((): Promise<void> => {
    return getTasks().then(
      (answer) => {
        const rows = answer.rows ?? [];
        setTasks(rows);
        addPrivateNames(rows.map((r) => r.name ?? ""));
        setError(undefined);
        loadCloudStatus();
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [loadCloudStatus]);

  useEffect(() => {
    loadProfileOnce();
    getMe().then(
      (me) => {
        setRole(me.user_role);
        setEmail(me.email);
        setMeRead(true);
      },
      (e: unknown) => {
        setError(errorText(e));
        setMeRead(true);
      },
    );
    getSystemSettings().then(
      (s) => {
        setLanguage(typeof s.language === "string" ? s.language : "");
        void startUsage(s.telemetry_enabled);
        if (s.onboarding_completed === false) setFirstRun(true);
      },
      () => undefined,
    );
    void loadTheme();
    loadCloudStatus();
    const batcher = cloudChangeBatcher();
    const unsubscribe = onCloudChanged(batcher.take);
    return () => {
      unsubscribe();
      batcher.cancel();
    };
  }, [loadCloudStatus]);

  useEffect(() => {
    setSaveFailedHandler((problem) => showToast({ kind: "error", text: t("chat.saveFailed", { error: problem }) }));
    return startReminderPoll({
      text: (reminder) => {
        const name = reminderName(profileStore.get(), accountStore.store.get().status);
        return name ? t("chat.reminder.withName", { name, text: reminder.text }) : t("chat.reminder.plain", { text: reminder.text });
      },
      notify: (reminder) =>
        showToast({
          kind: "plain",
          text: t("chat.reminder.toast", { text: reminder.text }),
          action: { label: t("chat.reminder.open"), run: () => navigate({ section: "home" }) },
        }),
    });
  }, [t, navigate]);

  const finishWelcome = useCallback(() => {
    setFirstRun(false);
    completeOnboarding().catch(() => undefined);
  }, []);

  useEffect(() => {
    const onChanged = (event: Event) => {
      const detail = (event as CustomEvent<{ remote?: boolean; changes?: { kind?: string; item_id?: string }[] }>).detail;
      const current = routeRef.current;
      if (detail?.remote) {
        if (current.section === "tasks" && current.task) {
          const id = current.task.id;
          const changes = detail.changes ?? [];
          const touched = changes.length === 0 || changes.some((c) => c.kind === "task" && c.item_id === id);
          if (touched) {
            if (hasUnsavedEdits()) {
              showToast({
                kind: "plain",
                text: t("cloud.changedElsewhere.message"),
                durationMs: 15000,
                action: { label: t("cloud.changedElsewhere.reload"), run: () => window.location.reload() },
              });
            } else {
              setGeneration((g) => g + 1);
            }
          }
        }
        void loadTheme();
      }
      void loadTasks();
    };
    window.addEventListener(kAppChanged, onChanged);
    return () => window.removeEventListener(kAppChanged, onChanged);
  }, [loadTasks, t]);

  useEffect(() => {
    if (route.section === "tasks" && tasks === undefined) void loadTasks();
  }, [route.section, tasks, loadTasks]);

  useEffect(() => {
    if (route.section === "settings" && role !== undefined && role !== "AGENT_ADMIN") navigate(defaultRoute("home"));
  }, [route.section, role, navigate]);

  const choose = (section: Section) => {
    setError(undefined);
    setCreating(false);
    navigate(defaultRoute(section));
  };

  const closePanel = useCallback(() => {
    const current = routeRef.current;
    if (current.section === "home") navigate({ section: "home", conversation: current.conversation });
  }, [navigate]);

  const selectTask = useCallback(
    (id: string | undefined, tab?: TaskTab) => {
      setCreating(false);
      navigate(id === undefined ? { section: "tasks" } : { section: "tasks", task: tab ? { id, tab } : { id } });
    },
    [navigate],
  );
  const createTask = useCallback(() => {
    setCreating(true);
    navigate({ section: "tasks" });
  }, [navigate]);

  const isHome = route.section === "home";
  const header = kHeaderKeys[route.section];
  // The screens of the other sections land with their own work; the frame already routes to them.
  const screen: ReactNode =
    route.section === "home" ? (
      <HomeScreen conversation={route.conversation ?? kHubKey} navigate={navigate} welcome={firstRun ? finishWelcome : undefined} />
    ) : route.section === "tasks" ? (
      <TasksScreen
        tasks={tasks}
        selected={route.task}
        creating={creating}
        role={role}
        email={email}
        select={selectTask}
        onTab={(tab) => route.task && navigate({ section: "tasks", task: { id: route.task.id, tab } })}
        changed={loadTasks}
        create={createTask}
      />
    ) : route.section === "tools" ? (
      <ToolsLibrary />
    ) : route.section === "skills" ? (
      <SkillsLibrary />
    ) : route.section === "profile" ? (
      <ProfileScreen />
    ) : route.section === "settings" && role === "AGENT_ADMIN" ? (
      <SettingsScreen tab={route.settingsTab} onTab={(settingsTab) => navigate({ section: "settings", settingsTab })} />
    ) : null;

  return (
    <div className="flex min-h-screen">
      <Rail section={route.section} isAdmin={role === "AGENT_ADMIN"} onChoose={choose} />
      {isHome && (
        <NavPanel current={route.conversation ?? kHubKey} onOpen={(conversation) => navigate({ section: "home", conversation })} />
      )}
      <main
        key={generation}
        data-section={route.section}
        className={
          isHome
            ? "flex h-screen flex-1 flex-col overflow-hidden bg-white p-4 dark:bg-stone-900"
            : "mx-auto w-full max-w-[1100px] flex-1 px-4 py-6"
        }
      >
        {header && (
          <header className="mb-4 border-b border-stone-200 pb-3 dark:border-stone-700">
            <h1 className="text-xl font-semibold">{t(header)}</h1>
          </header>
        )}
        <UpdateNotice />
        {error && <ErrorBox text={error} />}
        {cloudProblem && (
          <div className="my-2 flex items-center gap-2 rounded-lg border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-900">
            <Icon name="alert" />
            {cloudProblem === "signed_out" ? t("cloud.banner.signed_out") : t("cloud.banner.unreachable")}
          </div>
        )}
        {screen}
      </main>
      {route.section === "home" && route.settings && (
        <AgentPanel
          agent={route.agent ?? kBuiltInAgent}
          tab={route.settings}
          role={role}
          email={email}
          roleRead={meRead}
          onTab={(settings) => navigate({ ...route, settings })}
          onClose={closePanel}
          onDeleted={() => {
            // Its direct messages go with it: back to the Hub.
            const open = route.conversation !== undefined && agentOfKey(route.conversation) === route.agent;
            navigate(open ? { section: "home" } : { section: "home", conversation: route.conversation });
          }}
        />
      )}
      <ApprovalDialog />
    </div>
  );
}
