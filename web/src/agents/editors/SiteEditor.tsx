// The editor of one kind of site links (Gmail, calendars, travel, news, websites): each link with what it is
// for, suggestions from the browser's bookmarks, and the browser's set-up first when the agent has none yet.
import { useRef, useState } from "react";
import { errorText } from "../../api/client";
import { getBookmarkSuggestions, type BookmarkSuggestion } from "../../api/editors";
import { getProbeStatus, type BrowserKind, type ProbeStatus } from "../../api/probe";
import { SetupSteps } from "../../browserSetup/SetupSteps";
import { EditorDialog } from "../../home/EditorDialog";
import { kBrowsers } from "../../platform/constants";
import type { SiteEntry, SiteKind } from "../config";
import { kLimits } from "../limits";
import { checkSites, normaliseSites } from "./checks";
import { kAmber, kField, kHint, kRed, kSmallButton } from "./fields";
import { FormRow } from "../../ui/FormRow";
import { useTranslation } from "../../i18n";
import { Tooltip } from "../../ui/Tooltip";

export interface SiteEditorProps {
  kind: SiteKind;
  entries: SiteEntry[]; // empty for a new list
  browser: string; // the agent's browser, "" when browser access is off or none is chosen
  hasBrowser: boolean; // browser access on and a browser chosen
  setBrowser: (machine: string) => void; // switches browser access on and sets the browser
  onSave: (entries: SiteEntry[]) => void;
  onClose: () => void;
  // Where focus goes on close when the control that opened the editor has gone, as it has once the
  // browser step gave way to the form.
  fallbackFocus?: () => HTMLElement | null | undefined;
}

export function SiteEditor(props: SiteEditorProps) {
  const [machine, setMachine] = useState<string>();
  const [step, setStep] = useState<"browser" | "form">(!props.hasBrowser && props.entries.length === 0 ? "browser" : "form");
  const connected = (name: string) => {
    setMachine(name);
    props.setBrowser(name);
    setStep("form");
  };
  if (step === "browser") {
    return (
      <BrowserStep
        kind={props.kind}
        onMachine={connected}
        onLater={() => setStep("form")}
        onClose={props.onClose}
        fallbackFocus={props.fallbackFocus}
      />
    );
  }
  return <SiteForm {...props} browser={machine ?? props.browser} hasBrowser={machine !== undefined || props.hasBrowser} />;
}

function BrowserStep(props: {
  kind: SiteKind;
  onMachine: (m: string) => void;
  onLater: () => void;
  onClose: () => void;
  fallbackFocus?: () => HTMLElement | null | undefined;
}) {
  const { t } = useTranslation();
  const { kind, onMachine } = props;
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState<ProbeStatus>();
  const [problem, setProblem] = useState<string>();

  const choose = async (browser: BrowserKind) => {
    setChecking(true);
    setProblem(undefined);
    try {
      const answer = await getProbeStatus(browser);
      if (answer.connected && answer.machine) onMachine(answer.machine);
      else setStatus(answer);
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  const shown = kBrowsers.find((b) => b.id === status?.browser);
  return (
    <EditorDialog
      title={t(`agents.editors.site.${kind}.newTitle`)}
      intro={t("agents.editors.site.browserIntro")}
      problem={problem}
      saveLabel={t("agents.editors.site.browserLater")}
      saveTrackLabel={`Site ${kind} browser later`}
      onSave={props.onLater}
      onClose={props.onClose}
      fallbackFocus={props.fallbackFocus}
    >
      {status && shown ? (
        <div role="group" aria-labelledby="site-setup-title" className="flex flex-col gap-3">
          {/* The browser buttons are gone: the focus comes here, inside the dialog. */}
          <h3 id="site-setup-title" tabIndex={-1} autoFocus className="text-sm font-semibold focus:outline-none">
            {t("agents.editors.site.setUp", { name: shown.short })}
          </h3>
          <SetupSteps status={status} onDone={onMachine} waitingKey="agents.editors.site.waiting" />
          <div>
            <button type="button" className={kSmallButton} onClick={() => setStatus(undefined)}>
              {t("agents.editors.site.chooseAnother")}
            </button>
          </div>
        </div>
      ) : (
        <div className="flex flex-col gap-2">
          <p className="text-sm font-medium">{t("agents.editors.site.whichBrowser")}</p>
          <div className="flex gap-2">
            {kBrowsers.map((b, i) => (
              <button
                key={b.id}
                type="button"
                // Focus starts inside the dialog, so that Escape closes it and not the panel behind it.
                autoFocus={i === 0}
                disabled={checking}
                data-track-label={`Site browser ${b.id}`}
                className={kSmallButton}
                onClick={() => void choose(b.id)}
              >
                {b.short}
              </button>
            ))}
          </div>
        </div>
      )}
    </EditorDialog>
  );
}

type Suggestions = { reading: true } | { error: string } | { list: BookmarkSuggestion[] };

const kEmpty: SiteEntry = { description: "", address: "" };

function SiteForm({ kind, entries: initial, browser, hasBrowser, onSave, onClose, fallbackFocus }: SiteEditorProps) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<SiteEntry[]>(initial.length ? initial : [kEmpty]);
  const [suggestions, setSuggestions] = useState<Suggestions>();
  const [problem, setProblem] = useState<string>();
  const full = entries.length >= kLimits.siteEntries;
  const addButton = useRef<HTMLButtonElement>(null);
  const suggestButton = useRef<HTMLButtonElement>(null);
  const itemOf = (i: number) => t(`agents.editors.site.${kind}.item`, { n: i + 1 });

  const save = () => {
    const found = checkSites(t, kind, entries);
    if (found) return setProblem(found);
    onSave(normaliseSites(entries));
  };

  const suggest = async () => {
    setSuggestions({ reading: true });
    try {
      const answer = await getBookmarkSuggestions(browser, kind);
      setSuggestions({ list: answer.suggestions ?? [] });
    } catch (e) {
      setSuggestions({ error: errorText(e) });
    }
  };

  // A suggestion fills the first entry that is still wholly blank, else comes last.
  const take = (s: BookmarkSuggestion) => {
    const entry = { address: s.url, description: s.description };
    const blank = entries.findIndex((e) => !e.address.trim() && !e.description.trim());
    setEntries(blank < 0 ? [...entries, entry] : entries.map((e, i) => (i === blank ? entry : e)));
    // The suggestion leaves the list with its button.
    suggestButton.current?.focus();
  };

  const setEntry = (i: number, patch: Partial<SiteEntry>) => setEntries(entries.map((e, j) => (j === i ? { ...e, ...patch } : e)));

  const addresses = entries.map((e) => e.address.trim());
  const offered = suggestions && "list" in suggestions ? suggestions.list.filter((s) => !addresses.includes(s.url)) : [];

  return (
    <EditorDialog
      title={t(`agents.editors.site.${kind}.${initial.length ? "changeTitle" : "newTitle"}`)}
      intro={t(`agents.editors.site.${kind}.intro`)}
      problem={problem}
      saveLabel={t(initial.length ? "agents.editors.save" : "agents.editors.addTool")}
      saveTrackLabel={`Site ${kind} save`}
      onSave={save}
      onClose={onClose}
      fallbackFocus={fallbackFocus}
    >
      <div data-track-private="" className="flex flex-col gap-3">
        <section
          aria-label={t("agents.editors.site.fromBookmarks")}
          className="flex flex-col items-start gap-2 rounded-md bg-stone-100 p-3 dark:bg-stone-800"
        >
          <span className="text-xs font-medium text-ink-muted">{t("agents.editors.site.fromBookmarks")}</span>
          <button
            ref={suggestButton}
            type="button"
            disabled={!hasBrowser || !browser || (suggestions !== undefined && "reading" in suggestions)}
            data-track-label={`Site ${kind} suggest`}
            className={`${kSmallButton} bg-white dark:bg-stone-900`}
            onClick={() => void suggest()}
          >
            {t("agents.editors.site.suggest")}
          </button>
          {(!hasBrowser || !browser) && <p className={kHint}>{t("agents.editors.site.chooseBrowser")}</p>}
          {suggestions && "reading" in suggestions && (
            <p role="status" className={kHint}>
              {t("agents.editors.site.reading")}
            </p>
          )}
          {suggestions && "error" in suggestions && <p className={kRed}>{suggestions.error}</p>}
          {suggestions && "list" in suggestions && offered.length === 0 && <p className={kHint}>{t("agents.editors.site.nothing")}</p>}
          {offered.length > 0 && (
            <ul className="flex max-h-[10rem] w-full flex-col gap-1 overflow-y-auto">
              {offered.map((s) => (
                <li key={s.url} className="flex items-center gap-2">
                  <span className="flex min-w-0 flex-1 flex-col">
                    <b className="truncate text-sm">{s.description}</b>
                    <span className="truncate text-xs text-ink-muted">{s.url}</span>
                  </span>
                  <button
                    type="button"
                    disabled={full}
                    aria-label={t("agents.editors.site.addNamed", { name: s.description })}
                    className={`${kSmallButton} shrink-0 bg-white dark:bg-stone-900`}
                    onClick={() => take(s)}
                  >
                    {t("agents.editors.site.add")}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
        {entries.map((entry, i) => (
          <div
            key={i}
            role="group"
            aria-label={itemOf(i)}
            className="flex flex-col gap-2 rounded-md border border-stone-200 p-3 dark:border-stone-700"
          >
            <div className="flex items-center justify-between">
              <span className="text-sm font-semibold">{itemOf(i)}</span>
              {entries.length > 1 && (
                <Tooltip text={t("agents.editors.site.remove", { item: itemOf(i) })}>
                  <button
                    type="button"
                    aria-label={t("agents.editors.site.remove", { item: itemOf(i) })}
                    className="rounded-md px-2 text-lg leading-none text-ink-muted hover:bg-stone-100 dark:hover:bg-stone-800"
                    onClick={() => {
                      setEntries(entries.filter((_, j) => j !== i));
                      // Focus stays in the dialog, so that Escape still reaches it.
                      addButton.current?.focus();
                    }}
                  >
                    ×
                  </button>
                </Tooltip>
              )}
            </div>
            <FormRow label={t("agents.editors.site.link")}>
              <input
                autoFocus={i === 0}
                value={entry.address}
                placeholder={t(`agents.editors.site.${kind}.linkPlaceholder`)}
                spellCheck={false}
                onChange={(e) => setEntry(i, { address: e.target.value })}
                className={kField}
              />
            </FormRow>
            <FormRow label={t("agents.editors.site.whatFor")}>
              <textarea
                rows={2}
                value={entry.description}
                placeholder={t(`agents.editors.site.${kind}.descriptionPlaceholder`)}
                onChange={(e) => setEntry(i, { description: e.target.value })}
                className={kField}
              />
            </FormRow>
          </div>
        ))}
        <p className={kHint}>{t(`agents.editors.site.${kind}.linkHint`)}</p>
        <div>
          <button
            ref={addButton}
            type="button"
            disabled={full}
            data-track-label={`Site ${kind} add link`}
            className={kSmallButton}
            onClick={() => setEntries([...entries, kEmpty])}
          >
            {t(`agents.editors.site.${kind}.addAnother`)}
          </button>
        </div>
        {!hasBrowser && <p className={kAmber}>{t("agents.editors.site.noBrowser")}</p>}
      </div>
    </EditorDialog>
  );
}
