// The settings form of an agent (and, with other tabs, of a task): the edited values, the saved
// configuration they are compared with, the save bar, and the tab row over the tab contents.
import { useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import type { AgentDetail } from "../api/agents";
import { errorText, isStale } from "../api/client";
import { ErrorBox } from "../ui/ErrorBox";
import { SaveBar } from "../ui/SaveBar";
import { showToast } from "../ui/toasts";
import { canEdit as mayEdit, kCloudHome, type Role } from "../platform/constants";
import { track } from "../usage/usage";
import { assemble, differs, settlePasswords, valuesOf, type Config, type EditedValues, type SetValues } from "./config";
import { GeneralTab } from "./GeneralTab";
import { InstructionsEditor } from "./InstructionsEditor";
import { homeNameValid } from "./limits";
import { useTranslation } from "../i18n";
import { Tabs } from "../ui/Tabs";

export type FormKind = "agent" | "task";

export interface FormTab {
  key: string;
  label: string; // a key of the language tables
}

// What a tab supplied by the caller gets to draw with.
export interface TabContext {
  values: EditedValues;
  set: SetValues;
  canEdit: boolean;
  detail: AgentDetail;
  inCloud: boolean;
}

// What a run tab gets besides: the model choice, saved at once as on General, and the form's way of
// showing a save of its own that was refused because the item changed since (with the reload offer).
export interface RunTabContext extends TabContext {
  chooseModel: (value: string) => Promise<void>;
  showStale: (error: unknown) => void;
}

export interface SettingsFormProps {
  detail: AgentDetail;
  role: Role;
  email?: string;
  save: (config: Config) => Promise<AgentDetail>;
  remove?: () => Promise<void>;
  // Reads the item again and shows the form anew; offered when a save was refused because the item
  // changed since the copy the form shows.
  reload?: () => void;
  tabs: FormTab[];
  tab: string;
  onTab: (key: string) => void;
  kind?: FormKind;
  hideIdentity?: boolean;
  extraTabs?: Record<string, (context: TabContext) => ReactNode>;
  generalTop?: ReactNode;
  generalBottom?: ReactNode;
  browserBlock?: (context: TabContext) => ReactNode; // shown on General when there is no Tools tab
  runTab?: ReactNode | ((context: RunTabContext) => ReactNode);
  trailing?: ReactNode;
}

export function SettingsForm(props: SettingsFormProps) {
  const { t } = useTranslation();
  const { detail, save, kind = "agent" } = props;
  const hasSkillsTab = props.tabs.some((tab) => tab.key === "skills");
  const canEdit = mayEdit(props.role, props.email, detail.creator ?? undefined);
  const [saved, setSaved] = useState<Config>(() => assemble(detail.config, valuesOf(detail.config), hasSkillsTab));
  const [values, setValues] = useState<EditedValues>(() => valuesOf(detail.config));
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [problem, setProblem] = useState<{ text: string; stale: boolean }>();
  // The latest saved configuration, for saves that start before a render has caught up.
  const savedRef = useRef(saved);
  savedRef.current = saved;

  const set: SetValues = useCallback((patch) => setValues((v) => ({ ...v, ...patch })), []);
  const fail = useCallback((e: unknown) => setProblem({ text: errorText(e), stale: isStale(e) }), []);
  const current = useMemo(() => assemble(saved, values, hasSkillsTab), [saved, values, hasSkillsTab]);
  const dirty = canEdit && differs(current, saved);
  const inCloud = (saved.home ?? "") === kCloudHome;

  const saveAll = async () => {
    if (saving || !dirty) return;
    setProblem(undefined);
    setSaving(true);
    try {
      const answer = await save(current);
      const settled = settlePasswords(values.postgres_databases, answer.config);
      setSaved(settled.length ? { ...current, postgres_databases: settled } : current);
      setValues((v) => ({ ...v, postgres_databases: settlePasswords(v.postgres_databases, answer.config) }));
    } catch (e) {
      fail(e);
    } finally {
      setSaving(false);
    }
  };

  const discard = () => {
    setValues(valuesOf(saved));
    setProblem(undefined);
  };

  // A save of the saved configuration with one change, leaving the other edits unsaved.
  const saveAtOnce = async (change: (config: Config) => Config) => {
    const next = change({ ...savedRef.current });
    await save(next);
    setSaved(next);
    savedRef.current = next;
  };

  const chooseModel = async (value: string) => {
    const colon = value.indexOf(":");
    // A task raises its own event from its Run tab.
    if (value && kind === "agent")
      track("Chat Model Selected", { provider: value.slice(0, colon), model: value.slice(colon + 1), from: "settings" });
    const previous = values.chat_model;
    set({ chat_model: value });
    setProblem(undefined);
    try {
      await saveAtOnce(({ chat_model: _old, ...rest }) => (value ? { ...rest, chat_model: value } : rest));
    } catch (e) {
      set({ chat_model: previous });
      fail(e);
    }
  };

  const applyAvatar = async (choice: string) => {
    const avatar = choice.trim();
    try {
      await saveAtOnce(({ avatar: _old, ...rest }) => (avatar ? { ...rest, avatar } : rest));
      set({ avatar });
    } catch (e) {
      if (isStale(e)) fail(e);
      else showToast({ kind: "error", text: errorText(e) });
      throw e;
    }
  };

  const chooseHome = async (home: string, homeName: string) => {
    if (!homeNameValid(homeName)) {
      showToast({ kind: "error", text: t("agents.home.badName") });
      return;
    }
    try {
      await saveAtOnce((config) => ({ ...config, home, home_name: homeName }));
    } catch (e) {
      if (isStale(e)) fail(e);
      else showToast({ kind: "error", text: errorText(e) });
    }
  };

  const remove = props.remove
    ? async () => {
        setDeleting(true);
        setProblem(undefined);
        try {
          await props.remove?.();
        } catch (e) {
          setProblem({ text: errorText(e) || t("agents.form.deleteFailed"), stale: false });
          setDeleting(false);
        }
      }
    : undefined;

  const context: TabContext = { values, set, canEdit, detail, inCloud };
  const showsBrowser = !props.tabs.some((tab) => tab.key === "tools");
  const instructionsKey = kind === "task" ? "plan" : "instructions";

  let content: ReactNode;
  if (props.tab === "property") {
    content = (
      <GeneralTab
        kind={kind}
        detail={detail}
        saved={saved}
        values={values}
        set={set}
        canEdit={canEdit}
        busy={saving || deleting}
        deleting={deleting}
        hideIdentity={props.hideIdentity}
        chooseModel={chooseModel}
        applyAvatar={applyAvatar}
        chooseHome={chooseHome}
        remove={remove}
        submit={() => void saveAll()}
        top={props.generalTop}
        bottom={props.generalBottom}
        browser={showsBrowser && props.browserBlock ? props.browserBlock(context) : undefined}
      />
    );
  } else if (props.tab === instructionsKey) {
    content = (
      <InstructionsEditor
        kind={kind}
        value={values.instructions}
        saved={typeof saved.instructions === "string" ? saved.instructions : ""}
        onChange={(instructions) => set({ instructions })}
        canEdit={canEdit}
        onSave={() => void saveAll()}
      />
    );
  } else if (props.tab === "run") {
    content = typeof props.runTab === "function" ? props.runTab({ ...context, chooseModel, showStale: fail }) : props.runTab;
  } else {
    content = props.extraTabs?.[props.tab]?.(context);
  }

  const panelClass = "rounded-xl border border-stone-200 p-4 dark:border-stone-700";
  const showRow = props.tabs.length > 1 || props.trailing !== undefined;
  const tabButton = (selected: boolean) =>
    `rounded-md px-3 py-1.5 text-sm font-medium ${
      selected ? "bg-primary-600 text-white" : "text-stone-600 hover:bg-stone-100 dark:text-stone-300 dark:hover:bg-stone-800"
    }`;

  return (
    <div className="flex flex-col gap-3" data-form-kind={kind}>
      <SaveBar dirty={dirty} saving={saving} onSave={() => void saveAll()} onDiscard={discard} />
      {showRow ? (
        <Tabs
          className="flex flex-col gap-3"
          tabs={props.tabs.map((tab) => ({ key: tab.key, label: t(tab.label) }))}
          selected={props.tab}
          onSelect={props.onTab}
          listClassName="flex flex-wrap items-center gap-1"
          rowClassName="flex flex-wrap items-center gap-1"
          tabClassName={tabButton}
          trailing={props.trailing && <div className="ml-auto">{props.trailing}</div>}
          panelClassName={panelClass}
        >
          {content}
        </Tabs>
      ) : (
        <div className={panelClass}>{content}</div>
      )}
      {problem && (
        <ErrorBox
          text={problem.text}
          action={problem.stale && props.reload ? { label: t("cloud.changedElsewhere.reload"), run: props.reload } : undefined}
        />
      )}
      {!canEdit && (
        <p className="text-sm text-ink-muted">
          {props.role === "AGENT_EDITOR" ? t("agents.form.readOnlyCreator") : t("agents.form.readOnlyRole")}
        </p>
      )}
    </div>
  );
}
