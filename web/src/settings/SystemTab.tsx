// The System tab: the program's version and the switches kept in the backend's settings document, each
// saved as soon as it changes.
import { useEffect, useId, useState, type ReactNode } from "react";
import { kHelp, kSecondary } from "../agents/styles";
import { SwitchRow } from "../ui/SwitchRow";
import { errorText } from "../api/client";
import { getSystemInfo, type SystemInfo } from "../api/system";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { setLanguage, useTranslation } from "../i18n";
import { kLanguages } from "../i18n/languages";
import { bridgePresent, revealPath } from "../platform/bridge";
import { kUpdateCheckChanged } from "../platform/constants";
import { setUsageEnabled, track } from "../usage/usage";
import { followedLanguageName, useSettingBlock } from "./system";

const kHeading = "text-xs font-semibold tracking-wide text-ink-muted uppercase";

function Block({ title, problem, children }: { title: string; problem?: string; children: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className="flex flex-col gap-2">
      <h2 id={id} className={kHeading}>
        {title}
      </h2>
      {problem && (
        <div className="text-xs">
          <ErrorBox text={problem} />
        </div>
      )}
      {children}
    </section>
  );
}

export function SystemTab() {
  const { t } = useTranslation();
  const [info, setInfo] = useState<SystemInfo>();
  const [problem, setProblem] = useState<string>();

  useEffect(() => {
    getSystemInfo().then(setInfo, (error: unknown) => setProblem(errorText(error)));
  }, []);

  if (problem) return <ErrorBox text={problem} />;
  if (!info) return <p className={kHelp}>{t("settings.loading")}</p>;
  return (
    <div className="flex max-w-[42rem] flex-col gap-8">
      <div className="flex items-center gap-2">
        <span className={kHelp}>{t("settings.system.version")}</span>
        <code className="rounded bg-stone-100 px-1.5 py-0.5 font-mono text-xs dark:bg-stone-800">{info.version}</code>
      </div>
      <LanguageBlock />
      <AnalyticsBlock />
      <UpdatesBlock />
      <RecordingsBlock folder={bridgePresent() ? info.recordings_path : undefined} />
    </div>
  );
}

function LanguageBlock() {
  const { t } = useTranslation();
  // The page turns to the choice at once and back when the save fails.
  const block = useSettingBlock("language", {
    before: (next) => setLanguage(next),
    undo: (previous) => setLanguage(previous),
    saved: (value) => track("Language Changed", { language: value === "" ? "system" : value }),
  });
  return (
    <Block title={t("language.title")} problem={block.problem}>
      <select
        aria-label={t("language.title")}
        data-track-label="Language"
        value={block.value ?? ""}
        // While the choice is saved the select keeps the focus (a disabled one would drop it to the page);
        // a change meanwhile is ignored, and the select shows the value being saved.
        disabled={block.value === undefined}
        aria-disabled={block.saving || undefined}
        aria-busy={block.saving || undefined}
        onChange={(event) => {
          if (!block.saving) block.save(event.target.value);
        }}
        className="w-full max-w-xs rounded-md border border-stone-300 bg-white px-3 py-1.5 text-sm disabled:opacity-60 aria-disabled:opacity-60 dark:border-stone-600 dark:bg-stone-800"
      >
        <option value="">{t("language.followSystem", { name: followedLanguageName() })}</option>
        {kLanguages.map((l) => (
          <option key={l.code} value={l.code} lang={l.code}>
            {l.name}
          </option>
        ))}
      </select>
      <p className={kHelp}>{t("language.hint")}</p>
    </Block>
  );
}

function AnalyticsBlock() {
  const { t } = useTranslation();
  const block = useSettingBlock("telemetry_enabled", { saved: (on) => setUsageEnabled(on) });
  return (
    <Block title={t("settings.system.analytics.title")} problem={block.problem}>
      <SwitchRow
        title={t("settings.system.analytics.send")}
        trackLabel="Usage analytics"
        checked={block.value ?? false}
        disabled={block.value === undefined}
        busy={block.saving}
        onChange={block.save}
      />
    </Block>
  );
}

function UpdatesBlock() {
  const { t } = useTranslation();
  const block = useSettingBlock("update_check_enabled", {
    saved: () => window.dispatchEvent(new Event(kUpdateCheckChanged)),
  });
  return (
    <Block title={t("updates.settings.title")} problem={block.problem}>
      <SwitchRow
        title={t("updates.settings.check")}
        trackLabel="Check for updates"
        checked={block.value ?? false}
        disabled={block.value === undefined}
        busy={block.saving}
        onChange={block.save}
      />
    </Block>
  );
}

function RecordingsBlock({ folder }: { folder?: string }) {
  const { t } = useTranslation();
  const block = useSettingBlock("recording_enabled");
  const [open, setOpen] = useState(false);
  const [noneYet, setNoneYet] = useState(false);
  const detailsId = useId();
  const reveal = async () => {
    if (!folder) return;
    setNoneYet(!(await revealPath(folder).catch(() => false)));
  };
  return (
    <Block title={t("settings.system.recording.title")} problem={block.problem}>
      <SwitchRow
        title={t("settings.system.recording.record")}
        trackLabel="Record agent sessions"
        checked={block.value ?? false}
        disabled={block.value === undefined}
        busy={block.saving}
        onChange={block.save}
      />
      <button
        type="button"
        aria-expanded={open}
        aria-controls={detailsId}
        data-track-label="Recording details"
        onClick={() => setOpen(!open)}
        className="flex items-center gap-1 self-start text-xs text-ink-muted hover:underline"
      >
        <Icon name="chevron" size={12} className={`transition-transform ${open ? "rotate-90" : ""}`} />
        {t("settings.system.recording.details")}
      </button>
      {open && (
        <p id={detailsId} className={kHelp}>
          {t("settings.system.recording.description")}
        </p>
      )}
      <p className="text-xs text-amber-700 dark:text-amber-400">{t("settings.system.recording.privacy")}</p>
      {folder && (
        <div className="flex flex-wrap items-center gap-3">
          <button type="button" className={kSecondary} data-track-label="Open recordings folder" onClick={() => void reveal()}>
            {t("settings.system.recording.openFolder")}
          </button>
          {noneYet && <span className={kHelp}>{t("settings.system.recording.noneYet")}</span>}
        </div>
      )}
    </Block>
  );
}
