// The Tools tab of an agent's settings: the tools it has, and the library of tools to add. Every change
// goes into the settings form's edited values; the form's save bar saves them.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { getRemoteMachines } from "../../api/probe";
import { kSiteKinds } from "../../platform/constants";
import type { EditedValues, SetValues, SiteKind } from "../config";
import { FolderEditor } from "../editors/FolderEditor";
import { PostgresEditor } from "../editors/PostgresEditor";
import { ProgramEditor } from "../editors/ProgramEditor";
import { SiteEditor } from "../editors/SiteEditor";
import { BrowserDialog } from "./BrowserDialog";
import { SqliteNameField } from "./SqliteNameField";
import { Icon, IconButton } from "../../ui/icons";
import { PackToolsButton, ToolIcon, ToolRow, useToolTexts, type PackId } from "./toolRow";
import {
  addPack,
  atLimit,
  firstConnectedBrowser,
  folderTitle,
  installedCount,
  kLibraryTabs,
  libraryItems,
  packOn,
  placed,
  programLine,
  removePack,
  type LibraryItem,
  type LibraryTab,
} from "./tools";
import { useTranslation } from "../../i18n";
import { Tabs } from "../../ui/Tabs";
import { useFocusAfterRemoval } from "../../ui/focus";
import { Tooltip } from "../../ui/Tooltip";

export interface ToolsTabProps {
  values: EditedValues;
  set: SetValues;
  agent: string;
  canEdit: boolean;
  inCloud: boolean; // the agent's home is "cloud"
}

type Editing = { kind: "local" | "container" | "folder" | "postgres"; index?: number } | { kind: SiteKind } | { kind: "browser" };

const kProgramKeys = { local: "local_programs", container: "container_programs" } as const;

export function ToolsTab(props: ToolsTabProps) {
  const { t } = useTranslation();
  const { values: v, set, canEdit } = props;
  const [section, setSection] = useState<"installed" | "library">("installed");
  const [tab, setTab] = useState<LibraryTab>("local");
  const [editing, setEditing] = useState<Editing>();
  // The browser list answers after the click; by then the person may have chosen one.
  const latest = useRef(v);
  useEffect(() => {
    latest.current = v;
  });

  const add = (pack: PackId) => {
    set(addPack(v, pack));
    if ((pack === "browser" || pack === "devtools") && !v.browser) {
      getRemoteMachines().then(
        (answer) => {
          const machine = firstConnectedBrowser(answer.rows ?? []);
          if (machine && latest.current.browser_access && !latest.current.browser) set({ browser: machine });
        },
        () => undefined,
      );
    }
  };
  const close = () => setEditing(undefined);
  // The control that opened the editor, and the chosen tab for when it has gone (a site kind that is now
  // installed leaves the library).
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const edit = (next: Editing) => {
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setEditing(next);
  };
  const fallbackFocus = () =>
    opener.current?.isConnected ? opener.current : box.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');

  // Where the focus goes once the last installed tool is removed: to the library, where tools are added.
  const libraryTab = () => box.current?.querySelector<HTMLElement>('[role="tab"][data-track-label="Tools library"]');
  const installed = <Installed {...props} onAdd={add} onEdit={edit} afterLast={libraryTab} />;
  return (
    <div ref={box} className="flex flex-col gap-4">
      {canEdit ? (
        <>
          <Tabs
            className="flex flex-col gap-4"
            tabs={(["installed", "library"] as const).map((s) => ({
              key: s,
              trackLabel: s === "installed" ? "Tools installed" : "Tools library",
              label: (
                <>
                  {t(`agents.tools.${s}`)}
                  {s === "installed" && (
                    <span className="rounded-full bg-primary-100 px-2 text-xs text-primary-800 dark:bg-primary-900 dark:text-primary-100">
                      {installedCount(v)}
                    </span>
                  )}
                </>
              ),
            }))}
            selected={section}
            onSelect={setSection}
            label={t("agents.tools.switchLabel")}
            listClassName="flex w-fit gap-1 rounded-lg bg-stone-100 p-1 dark:bg-stone-800"
            tabClassName={(chosen) =>
              `flex items-center gap-2 rounded-md px-3 py-1.5 text-sm font-medium ${
                chosen
                  ? "bg-white shadow-sm dark:bg-stone-900"
                  : "text-stone-600 hover:text-stone-900 dark:text-stone-300 dark:hover:text-white"
              }`
            }
          >
            {section === "installed" ? installed : <Library {...props} onAdd={add} onEdit={edit} tab={tab} onTab={setTab} />}
          </Tabs>
        </>
      ) : (
        installed
      )}
      {editing && <Editor {...props} editing={editing} onClose={close} fallbackFocus={fallbackFocus} />}
    </div>
  );
}

interface SectionProps extends ToolsTabProps {
  onAdd: (pack: PackId) => void;
  onEdit: (editing: Editing) => void;
}

function Installed(props: SectionProps & { afterLast: () => HTMLElement | null | undefined }) {
  const { t } = useTranslation();
  const texts = useToolTexts();
  const { values: v, set, canEdit, onEdit } = props;
  const grid = useRef<HTMLDivElement>(null);
  const removing = useFocusAfterRemoval(grid, props.afterLast);

  const rows: ReactNode[] = [];
  const edit = (label: string, track: string, onClick: () => void) =>
    canEdit && <IconButton icon="pencil" label={t("agents.tools.change", { name: label })} track={track} onClick={onClick} />;
  const remove = (section: string, track: string, onClick: () => void) =>
    canEdit && (
      <IconButton
        icon="trash"
        label={t("agents.tools.remove", { section })}
        track={track}
        onClick={(e) => {
          removing(e.currentTarget);
          onClick();
        }}
      />
    );

  const packRow = (pack: PackId, children?: ReactNode, line?: string, onEdit?: () => void) => {
    const { title, help, line: short } = texts(pack);
    rows.push(
      <ToolRow
        key={pack}
        icon={<ToolIcon id={pack} />}
        title={title}
        line={line ?? short}
        help={help}
        onLine={canEdit ? (onEdit ?? undefined) : undefined}
        actions={
          <>
            <PackToolsButton pack={pack} />
            {onEdit && edit(title, `Edit tools ${pack}`, onEdit)}
            {remove(title, `Remove tools ${pack}`, () => set(removePack(pack)))}
          </>
        }
      >
        {children}
      </ToolRow>,
    );
  };

  if (packOn(v, "browser")) {
    const line = v.browser ? t("agents.tools.usesBrowser", { name: v.browser }) : t("agents.tools.noBrowser");
    packRow("browser", undefined, line, () => onEdit({ kind: "browser" }));
  }
  if (packOn(v, "devtools")) {
    packRow("devtools", !v.browser && <p className="text-sm text-amber-700 dark:text-amber-400">{t("agents.tools.devtoolsNote")}</p>);
  }
  if (packOn(v, "sqlite")) {
    packRow(
      "sqlite",
      <SqliteNameField value={v.sqlite_database ?? ""} onChange={(name) => set({ sqlite_database: name })} disabled={!canEdit} />,
    );
  }
  if (packOn(v, "docker")) {
    packRow(
      "docker",
      <div className="flex flex-col gap-2 text-sm">
        <label className="flex items-start gap-2">
          <input
            type="checkbox"
            className="mt-1"
            checked={v.docker_changes}
            disabled={!canEdit}
            data-track-label="Docker allow changes"
            onChange={(e) => set({ docker_changes: e.target.checked })}
          />
          <span className="flex flex-col">
            <span className="font-medium">{t("agents.tools.allowChanges")}</span>
            <span className="text-ink-muted">{t("agents.tools.dockerChangesHelp")}</span>
          </span>
        </label>
        <p className="text-ink-muted">{t("agents.tools.dockerNote")}</p>
      </div>,
    );
  }

  for (const kind of ["local", "container"] as const) {
    const list = v[kProgramKeys[kind]];
    const noun = kind === "local" ? "local program" : "container program";
    list.forEach((p, index) => {
      const open = () => onEdit({ kind, index });
      rows.push(
        <ToolRow
          key={`${kind}-${index}`}
          icon={<ToolIcon id={kind} />}
          title={p.name}
          line={p.description}
          help={kind === "local" ? p.command : t("agents.tools.runsIn", { command: p.command, container: p.container ?? "" })}
          onLine={canEdit ? open : undefined}
          actions={
            <>
              {edit(p.name, `Edit ${noun}`, open)}
              {remove(p.name, `Remove ${noun}`, () => set({ [kProgramKeys[kind]]: list.filter((_, i) => i !== index) }))}
            </>
          }
        >
          <code className="block font-mono text-xs break-all text-stone-600 dark:text-stone-300">{programLine(p)}</code>
        </ToolRow>,
      );
    });
  }

  v.folders.forEach((f, index) => {
    const open = () => onEdit({ kind: "folder", index });
    const title = folderTitle(f);
    rows.push(
      <ToolRow
        key={`folder-${index}`}
        icon={<ToolIcon id="folder" />}
        title={title}
        line={`${t(f.mode === "write" ? "agents.tools.readWrite" : "agents.tools.readOnly")} · ${f.path}`}
        help={f.description || f.path}
        onLine={canEdit ? open : undefined}
        actions={
          <>
            {edit(title, "Edit folder", open)}
            {remove(title, "Remove folder", () => set({ folders: v.folders.filter((_, i) => i !== index) }))}
          </>
        }
      />,
    );
  });

  v.postgres_databases.forEach((p, index) => {
    const open = () => onEdit({ kind: "postgres", index });
    const access = t(p.changes ? "agents.tools.readWrite" : "agents.tools.readOnly");
    rows.push(
      <ToolRow
        key={`postgres-${index}`}
        icon={<ToolIcon id="postgres" />}
        title={p.name}
        line={`${access} · ${p.user}@${p.host}:${p.port}/${p.database}`}
        help={p.description || texts("postgres").help}
        onLine={canEdit ? open : undefined}
        actions={
          <>
            {edit(p.name, "Edit postgres", open)}
            {remove(p.name, "Remove postgres", () => set({ postgres_databases: v.postgres_databases.filter((_, i) => i !== index) }))}
          </>
        }
      />,
    );
  });

  for (const kind of kSiteKinds) {
    const count = v.sites[kind].length;
    if (count === 0) continue;
    const open = () => onEdit({ kind });
    const { title, help } = texts(kind);
    rows.push(
      <ToolRow
        key={kind}
        icon={<ToolIcon id={kind} />}
        title={title}
        line={t(`agents.tools.siteCount.${kind}`, { count })}
        help={help}
        onLine={canEdit ? open : undefined}
        actions={
          <>
            {edit(title, `Edit site ${kind}`, open)}
            {remove(title, `Remove site ${kind}`, () => set({ sites: { ...v.sites, [kind]: [] } }))}
          </>
        }
      />,
    );
  }

  if (rows.length === 0) {
    return <p className="py-6 text-center text-sm text-ink-muted">{t(canEdit ? "agents.tools.empty" : "agents.tools.emptyReadOnly")}</p>;
  }
  return (
    <div ref={grid} className="grid grid-cols-1 items-start gap-3 md:grid-cols-2">
      {rows}
    </div>
  );
}

function Library(props: SectionProps & { tab: LibraryTab; onTab: (tab: LibraryTab) => void }) {
  const { t } = useTranslation();
  const texts = useToolTexts();
  const { values: v, onAdd, onEdit, inCloud, tab, onTab: setTab } = props;
  const items = libraryItems(v, tab);

  const row = (item: LibraryItem) => {
    const { title, line, help } = texts(item.id);
    const addLabel = t("agents.tools.add", { section: title });
    const plus = (onClick: () => void, disabled = false, tip = addLabel) => (
      <Tooltip text={tip}>
        <button
          type="button"
          aria-label={addLabel}
          data-track-label={`Add tools ${item.id}`}
          disabled={disabled}
          onClick={onClick}
          className="flex h-10 w-10 items-center justify-center rounded-lg bg-primary-600 text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-primary-600"
        >
          <Icon name="plus" size={22} />
        </button>
      </Tooltip>
    );
    let action: ReactNode;
    if (item.type === "pack") {
      const tip = item.id === "devtools" && !v.browser_access ? t("agents.tools.devtoolsAddsBrowser") : addLabel;
      action = (
        <>
          <PackToolsButton pack={item.id} />
          {plus(() => onAdd(item.id as PackId), false, tip)}
        </>
      );
    } else if (item.id === "postgres" && inCloud) {
      action = (
        <Tooltip text={t("agents.tools.cloudPostgresTitle")}>
          <span className="flex items-center gap-1 rounded-md border border-stone-300 px-2 py-1 text-sm text-stone-600 dark:border-stone-600 dark:text-stone-300">
            <Icon name="browser" size={16} />
            {t("agents.tools.cloudPostgres")}
          </span>
        </Tooltip>
      );
    } else {
      const kind = item.id;
      action = plus(() => onEdit({ kind } as Editing), atLimit(v, kind));
    }
    return <ToolRow key={item.id} library icon={<ToolIcon id={item.id} />} title={title} line={line} help={help} actions={action} />;
  };

  return (
    <div className="flex flex-col gap-3">
      <Tabs
        className="flex flex-col gap-3"
        tabs={kLibraryTabs.map((key) => ({ key, label: t(`agents.tools.tabs.${key}`), trackLabel: `Tool library ${key}` }))}
        selected={tab}
        onSelect={setTab}
        label={t("agents.tools.library")}
        listClassName="flex flex-wrap gap-1 border-b border-stone-200 dark:border-stone-700"
        tabClassName={(chosen) =>
          `-mb-px border-b-2 px-3 py-1.5 text-sm font-medium ${
            chosen
              ? "border-primary-600 text-primary-700 dark:border-primary-400 dark:text-primary-300"
              : "border-transparent text-stone-600 hover:text-stone-900 dark:text-stone-300 dark:hover:text-white"
          }`
        }
      >
        {tab === "more" ? (
          <p className="py-6 text-center text-sm text-ink-muted">{t("agents.tools.moreSoon")}</p>
        ) : items.length === 0 ? (
          <p className="py-6 text-center text-sm text-ink-muted">{t("agents.tools.allAdded")}</p>
        ) : (
          <div className="grid grid-cols-1 items-start gap-3 md:grid-cols-2">{items.map(row)}</div>
        )}
      </Tabs>
    </div>
  );
}

// The editor open for a new entry or an edited one; saving adds at the end or replaces in place.
function Editor(props: ToolsTabProps & { editing: Editing; onClose: () => void; fallbackFocus: () => HTMLElement | null | undefined }) {
  const { values: v, set, editing, onClose, fallbackFocus } = props;
  switch (editing.kind) {
    case "browser":
      return <BrowserDialog value={v.browser} onSave={(browser) => set({ browser })} onClose={onClose} />;
    case "local":
    case "container": {
      const key = kProgramKeys[editing.kind];
      const { index } = editing;
      return (
        <ProgramEditor
          kind={editing.kind}
          entry={index === undefined ? undefined : v[key][index]}
          others={v[key].filter((_, i) => i !== index)}
          onSave={(entry) => {
            set({ [key]: placed(v[key], entry, index) });
            onClose();
          }}
          onClose={onClose}
          fallbackFocus={fallbackFocus}
        />
      );
    }
    case "folder": {
      const { index } = editing;
      return (
        <FolderEditor
          entry={index === undefined ? undefined : v.folders[index]}
          others={v.folders.filter((_, i) => i !== index)}
          onSave={(entry) => {
            set({ folders: placed(v.folders, entry, index) });
            onClose();
          }}
          onClose={onClose}
          fallbackFocus={fallbackFocus}
        />
      );
    }
    case "postgres": {
      const { index } = editing;
      return (
        <PostgresEditor
          agent={props.agent}
          entry={index === undefined ? undefined : v.postgres_databases[index]}
          others={v.postgres_databases.filter((_, i) => i !== index)}
          onSave={(entry) => {
            set({ postgres_databases: placed(v.postgres_databases, entry, index) });
            onClose();
          }}
          onClose={onClose}
          fallbackFocus={fallbackFocus}
        />
      );
    }
    default: {
      const kind = editing.kind;
      return (
        <SiteEditor
          kind={kind}
          entries={v.sites[kind]}
          browser={v.browser_access ? v.browser : ""}
          hasBrowser={v.browser_access && v.browser !== ""}
          setBrowser={(machine) => set({ browser_access: true, browser: machine })}
          onSave={(entries) => {
            set({ sites: { ...v.sites, [kind]: entries } });
            onClose();
          }}
          onClose={onClose}
          fallbackFocus={fallbackFocus}
        />
      );
    }
  }
}
