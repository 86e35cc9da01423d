// The editors of a program tool, on this computer or inside a Docker container: a name, what it does, the
// program and its arguments, each fixed text or a blank the agent fills. The program never runs through a shell.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { getContainerFiles, getContainers, type Container, type ContainerFile } from "../../api/editors";
import { EditorDialog } from "../../home/EditorDialog";
import { chooseFile } from "../../platform/bridge";
import type { ProgramArg, ProgramEntry } from "../config";
import { kLimits } from "../limits";
import { checkProgram, normaliseProgram } from "./checks";
import { splitCommandLine } from "./commandLine";
import { Icon } from "../../ui/icons";
import { ignore, kAmber, kField, kHint, kRed, kSmallButton } from "./fields";
import { FormRow } from "../../ui/FormRow";
import { entryPath, folderOf } from "./paths";
import { useTranslation } from "../../i18n";
import { Tooltip } from "../../ui/Tooltip";

export interface ProgramEditorProps {
  kind: "local" | "container";
  entry?: ProgramEntry; // none for a new tool
  others: ProgramEntry[]; // the list's other entries, for the name check
  onSave: (entry: ProgramEntry) => void;
  onClose: () => void;
  fallbackFocus?: () => HTMLElement | null | undefined;
}

const kTrack = { local: "Local program", container: "Container program" } as const;

// The program and its arguments as one line, a blank shown as <its name>.
function whatRuns(command: string, args: ProgramArg[]): string {
  const words = [command.trim() || "…"];
  for (const arg of args) words.push("param" in arg ? `<${arg.param.trim() || "…"}>` : arg.value);
  return words.join(" ");
}

export function ProgramEditor({ kind, entry, others, onSave, onClose, fallbackFocus }: ProgramEditorProps) {
  const { t } = useTranslation();
  const [name, setName] = useState(entry?.name ?? "");
  const [description, setDescription] = useState(entry?.description ?? "");
  const [command, setCommand] = useState(entry?.command ?? "");
  const [args, setArgs] = useState<ProgramArg[]>(entry?.args ?? []);
  const [container, setContainer] = useState(entry?.container ?? "");
  const [browsing, setBrowsing] = useState<string>(); // the file browser's first folder while it is open
  const [problem, setProblem] = useState<string>();
  const words = kind === "local" ? splitCommandLine(command) : [];
  const ids = useId();
  // Focus stays in the dialog when the control that had it goes away, so that Escape still reaches it.
  const programField = useRef<HTMLInputElement>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const browseButton = useRef<HTMLButtonElement>(null);

  const save = () => {
    const edited: ProgramEntry = { name, description, command, args };
    if (kind === "container") edited.container = container;
    const found = checkProgram(t, edited, others, kind);
    if (found) return setProblem(found);
    onSave(normaliseProgram(edited));
  };

  const split = () => {
    setCommand(words[0]);
    setArgs([...words.slice(1).map((value) => ({ value })), ...args]);
    setProblem(undefined);
    programField.current?.focus();
  };

  const setArg = (i: number, arg: ProgramArg) => setArgs(args.map((a, j) => (j === i ? arg : a)));

  return (
    <EditorDialog
      title={t(`agents.editors.program.${kind}.${entry ? "changeTitle" : "newTitle"}`)}
      intro={t(`agents.editors.program.${kind}.intro`)}
      problem={problem}
      saveLabel={t(entry ? "agents.editors.save" : "agents.editors.addTool")}
      saveTrackLabel={`${kTrack[kind]} save`}
      onSave={save}
      onClose={onClose}
      fallbackFocus={fallbackFocus}
    >
      <FormRow label={t("agents.editors.program.name")} hint={t("agents.editors.program.nameHint")}>
        <input
          autoFocus
          value={name}
          placeholder="word_count"
          spellCheck={false}
          onChange={(e) => setName(e.target.value)}
          className={`${kField} font-mono`}
        />
      </FormRow>
      <FormRow label={t("agents.editors.program.description")} hint={t("agents.editors.program.descriptionHint")}>
        <textarea rows={3} value={description} onChange={(e) => setDescription(e.target.value)} className={kField} />
      </FormRow>
      {kind === "container" && (
        <ContainerChoice
          value={container}
          onChange={(value) => {
            setContainer(value);
            setBrowsing(undefined);
          }}
        />
      )}
      <div className="flex flex-col gap-1">
        <label htmlFor={`${ids}-command`} className="text-sm font-medium">
          {t("agents.editors.program.program")}
        </label>
        <div className="flex gap-2">
          <input
            id={`${ids}-command`}
            ref={programField}
            value={command}
            placeholder={kind === "local" ? "/usr/bin/wc" : "/usr/bin/python3"}
            spellCheck={false}
            onChange={(e) => setCommand(e.target.value)}
            className={`${kField} font-mono`}
          />
          {kind === "local" ? (
            <button
              type="button"
              data-track-label="Local program browse"
              className={`${kSmallButton} shrink-0`}
              onClick={() => void chooseFile().then((path) => path && setCommand(path), ignore)}
            >
              {t("agents.editors.browse")}
            </button>
          ) : (
            <button
              ref={browseButton}
              type="button"
              disabled={!container}
              data-track-label="Container program browse"
              className={`${kSmallButton} shrink-0`}
              onClick={() => setBrowsing(command.trim().startsWith("/") ? folderOf(command.trim()) : "/")}
            >
              {t("agents.editors.program.container.browse")}
            </button>
          )}
        </div>
        <span className={kHint}>{t(`agents.editors.program.${kind}.programHint`)}</span>
      </div>
      {words.length > 1 && (
        <div className="flex flex-col items-start gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 dark:border-amber-800 dark:bg-amber-950">
          <p className={kAmber}>{t("agents.editors.program.local.commandLine", { program: words[0] })}</p>
          <button type="button" data-track-label="Local program split command" className={kSmallButton} onClick={split}>
            {t("agents.editors.program.local.split")}
          </button>
        </div>
      )}
      {kind === "container" && browsing !== undefined && container && (
        <FileBrowser
          container={container}
          start={browsing}
          onChoose={(path) => {
            setCommand(path);
            setBrowsing(undefined);
            programField.current?.focus();
          }}
          onClose={() => {
            setBrowsing(undefined);
            browseButton.current?.focus();
          }}
        />
      )}
      <fieldset className="flex flex-col gap-2">
        <legend className="mb-1 text-sm font-medium">{t("agents.editors.program.arguments")}</legend>
        {args.length === 0 && <p className={kHint}>{t("agents.editors.program.noArguments")}</p>}
        {args.map((arg, i) => (
          <ArgumentRow
            key={i}
            n={i + 1}
            arg={arg}
            onChange={(a) => setArg(i, a)}
            onRemove={() => {
              setArgs(args.filter((_, j) => j !== i));
              addButton.current?.focus();
            }}
          />
        ))}
        <div>
          <button
            ref={addButton}
            type="button"
            disabled={args.length >= kLimits.args}
            data-track-label={`${kTrack[kind]} add argument`}
            className={kSmallButton}
            onClick={() => setArgs([...args, { value: "" }])}
          >
            {t("agents.editors.program.addArgument")}
          </button>
        </div>
        <p className={kHint}>{t("agents.editors.program.argumentsHint")}</p>
        <div role="group" aria-labelledby={`${ids}-runs`} className="flex flex-col gap-1">
          <span id={`${ids}-runs`} className="text-xs font-medium text-ink-muted">
            {t("agents.editors.program.whatRuns")}
          </span>
          <code data-track-private="" className="block rounded-md bg-stone-100 px-3 py-2 font-mono text-xs break-all dark:bg-stone-800">
            {whatRuns(command, args)}
          </code>
        </div>
      </fieldset>
    </EditorDialog>
  );
}

function ArgumentRow(props: { n: number; arg: ProgramArg; onChange: (a: ProgramArg) => void; onRemove: () => void }) {
  const { t } = useTranslation();
  const { n, arg, onChange } = props;
  const blank = "param" in arg;
  return (
    <div
      role="group"
      aria-label={t("agents.editors.program.argument", { n })}
      className="flex items-start gap-2 rounded-md border border-stone-200 p-2 dark:border-stone-700"
    >
      <select
        aria-label={t("agents.editors.program.argumentKind")}
        value={blank ? "blank" : "fixed"}
        onChange={(e) => onChange(e.target.value === "blank" ? { param: "", description: "" } : { value: "" })}
        className={`${kField.replace("w-full ", "")} w-44 shrink-0`}
      >
        <option value="fixed">{t("agents.editors.program.fixed")}</option>
        <option value="blank">{t("agents.editors.program.blank")}</option>
      </select>
      {blank ? (
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <input
            aria-label={t("agents.editors.program.blankName")}
            placeholder={t("agents.editors.program.blankName")}
            value={arg.param}
            spellCheck={false}
            onChange={(e) => onChange({ ...arg, param: e.target.value })}
            className={`${kField} font-mono`}
          />
          <input
            aria-label={t("agents.editors.program.blankDescription")}
            placeholder={t("agents.editors.program.blankDescription")}
            value={arg.description}
            onChange={(e) => onChange({ ...arg, description: e.target.value })}
            className={kField}
          />
        </div>
      ) : (
        <input
          aria-label={t("agents.editors.program.text")}
          placeholder="--verbose"
          value={arg.value}
          spellCheck={false}
          onChange={(e) => onChange({ value: e.target.value })}
          className={`${kField} min-w-0 flex-1 font-mono`}
        />
      )}
      <Tooltip text={t("agents.editors.program.removeArgument", { n })}>
        <button
          type="button"
          aria-label={t("agents.editors.program.removeArgument", { n })}
          className="shrink-0 rounded-md px-2 py-1 text-lg leading-none text-ink-muted hover:bg-stone-100 dark:hover:bg-stone-800"
          onClick={props.onRemove}
        >
          ×
        </button>
      </Tooltip>
    </div>
  );
}

// The container select, filled from this computer's Docker when the editor opens.
function ContainerChoice({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const { t } = useTranslation();
  const [containers, setContainers] = useState<Container[]>();
  const [error, setError] = useState<string>();
  useEffect(() => {
    let live = true;
    getContainers().then(
      (answer) => live && setContainers(answer.containers ?? []),
      (e: unknown) => {
        if (!live) return;
        setError(errorText(e));
        setContainers([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const chosen = containers?.find((c) => c.name === value);
  return (
    <FormRow label={t("agents.editors.program.container.container")}>
      <select value={containers ? value : ""} disabled={!containers} onChange={(e) => onChange(e.target.value)} className={kField}>
        {!containers ? (
          <option value="">{t("agents.editors.loading")}</option>
        ) : (
          <>
            <option value="">{t("agents.editors.program.container.choose")}</option>
            {containers.map((c) => (
              <option key={c.id || c.name} value={c.name}>
                {t("agents.editors.program.container.option", { name: c.name, image: c.image, state: c.state })}
              </option>
            ))}
            {value && !chosen && <option value={value}>{t("agents.editors.program.container.notFound", { name: value })}</option>}
          </>
        )}
      </select>
      {error && <span className={kRed}>{error}</span>}
      {!error && containers?.length === 0 && <span className={kHint}>{t("agents.editors.program.container.none")}</span>}
      {chosen && chosen.state !== "running" && <span className={kAmber}>{t("agents.editors.program.container.notRunning")}</span>}
    </FormRow>
  );
}

type Listing = { path: string } & ({ entries: ContainerFile[] } | { error: string } | { loading: true });

// Walks the container's folders; choosing a file hands its path back.
function FileBrowser(props: { container: string; start: string; onChoose: (path: string) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const { container, start, onChoose } = props;
  const [listing, setListing] = useState<Listing>({ path: start, loading: true });
  const asked = useRef(0);
  const list = useRef<HTMLDivElement>(null);

  // Lists `path`; an answer that a later request overtook is dropped.
  const fetchListing = useCallback(
    (path: string) => {
      const n = ++asked.current;
      getContainerFiles(container, path).then(
        (answer) => n === asked.current && setListing({ path, entries: answer.entries ?? [] }),
        (e: unknown) => n === asked.current && setListing({ path, error: errorText(e) }),
      );
    },
    [container],
  );

  // The entry or button that was pressed may go with the old listing: the list keeps the focus.
  const open = (path: string) => {
    setListing({ path, loading: true });
    if (list.current?.parentElement?.contains(document.activeElement)) list.current.focus();
    fetchListing(path);
  };

  // A link may lead to a folder: it opens when listing it works, and is chosen as a file otherwise.
  const tryLink = (path: string) => {
    const n = ++asked.current;
    getContainerFiles(container, `${path}/`).then(
      (answer) => {
        if (n !== asked.current) return;
        setListing({ path: `${path}/`, entries: answer.entries ?? [] });
        list.current?.focus();
      },
      () => n === asked.current && onChoose(path),
    );
  };

  // The first listing, which the state already shows as loading. Choosing another container closes the
  // browser, so this runs once per browser.
  useEffect(() => fetchListing(start), [fetchListing, start]);

  const pick = (entry: ContainerFile) => {
    const path = entryPath(listing.path, entry.name);
    if (entry.type === "directory") open(path);
    else if (entry.type === "symlink") tryLink(path);
    else onChoose(path);
  };

  return (
    <section
      aria-label={t("agents.editors.program.container.files", { container })}
      className="flex flex-col rounded-md border border-stone-300 dark:border-stone-600"
    >
      <div className="flex items-center gap-2 border-b border-stone-200 px-2 py-1.5 dark:border-stone-700">
        <button type="button" disabled={listing.path === "/"} className={kSmallButton} onClick={() => open(folderOf(listing.path))}>
          {t("agents.editors.program.container.up")}
        </button>
        <Tooltip text={listing.path}>
          <code data-track-private="" className="min-w-0 flex-1 truncate font-mono text-xs">
            {listing.path}
          </code>
        </Tooltip>
        <button type="button" className={kSmallButton} onClick={props.onClose}>
          {t("common.close")}
        </button>
      </div>
      <div ref={list} tabIndex={-1} data-track-private="" className="max-h-[14rem] overflow-y-auto p-1 focus:outline-none">
        {"loading" in listing && <p className={`${kHint} p-2`}>{t("agents.editors.loading")}</p>}
        {"error" in listing && <p className={`${kRed} p-2`}>{listing.error}</p>}
        {"entries" in listing && listing.entries.length === 0 && (
          <p className={`${kHint} p-2`}>{t("agents.editors.program.container.empty")}</p>
        )}
        {"entries" in listing && listing.entries.length > 0 && (
          <ul className="flex flex-col">
            {listing.entries.map((entry) => (
              <li key={entry.name}>
                <button
                  type="button"
                  className="flex w-full items-center gap-2 rounded px-2 py-1 text-left font-mono text-sm hover:bg-stone-100 dark:hover:bg-stone-800"
                  onClick={() => pick(entry)}
                >
                  <Icon
                    name={entry.type === "directory" ? "folder" : entry.type === "symlink" ? "link" : "file"}
                    size={16}
                    className="shrink-0"
                  />
                  <span className="truncate">{entry.name}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
