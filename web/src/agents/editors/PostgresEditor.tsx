// The editor of a PostgreSQL connection, with a connection test. A saved password stays on this computer and
// is known here only by its id: the field is empty, and a typed password goes only to the test and the save.
import { useRef, useState } from "react";
import { errorText } from "../../api/client";
import { testPostgres } from "../../api/editors";
import { EditorDialog } from "../../home/EditorDialog";
import type { PostgresEntry, TlsMode } from "../config";
import { checkPostgres, normalisePostgres, portOf } from "./checks";
import { kAmber, kField, kHint, kRed, kSmallButton } from "./fields";
import { FormRow } from "../../ui/FormRow";
import { useTranslation } from "../../i18n";

export interface PostgresEditorProps {
  agent: string;
  entry?: PostgresEntry;
  others: PostgresEntry[];
  onSave: (entry: PostgresEntry) => void;
  onClose: () => void;
  fallbackFocus?: () => HTMLElement | null | undefined;
}

type TestResult = { version: string; warning: boolean } | { error: string };

const kTlsModes: TlsMode[] = ["verify", "require", "disable"];

export function PostgresEditor({ agent, entry, others, onSave, onClose, fallbackFocus }: PostgresEditorProps) {
  const { t } = useTranslation();
  const [name, setName] = useState(entry?.name ?? "");
  const [database, setDatabase] = useState(entry?.database ?? "");
  const [host, setHost] = useState(entry?.host ?? "");
  const [port, setPort] = useState(String(entry?.port ?? 5432));
  const [user, setUser] = useState(entry?.user ?? "");
  const [password, setPassword] = useState("");
  const [ssl, setSsl] = useState<TlsMode>(entry?.ssl ?? "verify");
  const [changes, setChanges] = useState(entry?.changes ?? false);
  const [description, setDescription] = useState(entry?.description ?? "");
  const [problem, setProblem] = useState<string>();
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<TestResult>();
  const tests = useRef(0);

  // The entry as the fields say, or the first problem.
  const checked = (): PostgresEntry | undefined => {
    const edited: PostgresEntry = {
      name,
      description,
      host,
      port: portOf(port),
      database,
      user,
      ssl,
      changes,
      password_id: entry?.password_id ?? "",
    };
    if (password !== "") edited.password = password;
    const found = checkPostgres(t, edited, others);
    setProblem(found);
    return found ? undefined : normalisePostgres(edited);
  };

  const test = async () => {
    const connection = checked();
    if (!connection) return;
    const n = ++tests.current;
    setTesting(true);
    setResult(undefined);
    try {
      const answer = await testPostgres(agent, connection);
      if (n === tests.current) setResult({ version: answer.version ?? "", warning: answer.warning !== undefined });
    } catch (e) {
      if (n === tests.current) setResult({ error: errorText(e) });
    } finally {
      if (n === tests.current) setTesting(false);
    }
  };

  const save = () => {
    const connection = checked();
    if (connection) onSave(connection);
  };

  return (
    <EditorDialog
      title={t(entry ? "agents.editors.postgres.changeTitle" : "agents.editors.postgres.newTitle")}
      intro={t("agents.editors.postgres.intro")}
      problem={problem}
      saveLabel={t(entry ? "agents.editors.save" : "agents.editors.addTool")}
      saveTrackLabel="Postgres save"
      onSave={save}
      onClose={onClose}
      fallbackFocus={fallbackFocus}
    >
      <div className="grid grid-cols-2 gap-3">
        <FormRow label={t("agents.editors.postgres.name")}>
          <input
            autoFocus
            value={name}
            placeholder="sales"
            spellCheck={false}
            onChange={(e) => setName(e.target.value)}
            className={`${kField} font-mono`}
          />
        </FormRow>
        <FormRow label={t("agents.editors.postgres.database")}>
          <input
            data-track-private=""
            value={database}
            placeholder="shop"
            spellCheck={false}
            onChange={(e) => setDatabase(e.target.value)}
            className={kField}
          />
        </FormRow>
        <FormRow label={t("agents.editors.postgres.host")}>
          <input
            data-track-private=""
            value={host}
            placeholder="db.example.com"
            spellCheck={false}
            onChange={(e) => setHost(e.target.value)}
            className={kField}
          />
        </FormRow>
        <FormRow label={t("agents.editors.postgres.port")}>
          <input inputMode="numeric" value={port} onChange={(e) => setPort(e.target.value)} className={kField} />
        </FormRow>
        <FormRow label={t("agents.editors.postgres.user")}>
          <input
            data-track-private=""
            autoComplete="off"
            value={user}
            spellCheck={false}
            onChange={(e) => setUser(e.target.value)}
            className={kField}
          />
        </FormRow>
        <FormRow label={t("agents.editors.postgres.password")}>
          <input
            type="password"
            autoComplete="new-password"
            value={password}
            placeholder={entry?.password_id ? t("agents.editors.postgres.passwordSaved") : undefined}
            onChange={(e) => setPassword(e.target.value)}
            className={kField}
          />
        </FormRow>
      </div>
      <FormRow label={t("agents.editors.postgres.tls")}>
        <select value={ssl} onChange={(e) => setSsl(e.target.value as TlsMode)} className={kField}>
          {kTlsModes.map((mode) => (
            <option key={mode} value={mode}>
              {t(`agents.editors.postgres.${mode}`)}
            </option>
          ))}
        </select>
        <span className={ssl === "disable" ? `${kAmber} text-xs` : kHint}>{t(`agents.editors.postgres.${ssl}Help`)}</span>
      </FormRow>
      <label className="flex items-start gap-2 text-sm">
        <input type="checkbox" checked={changes} onChange={(e) => setChanges(e.target.checked)} className="mt-1" />
        <span className="flex flex-col">
          <span className="font-medium">{t("agents.editors.postgres.changes")}</span>
          <span className={kHint}>{t("agents.editors.postgres.changesHelp")}</span>
        </span>
      </label>
      <FormRow label={t("agents.editors.postgres.description")}>
        <textarea
          rows={2}
          value={description}
          placeholder={t("agents.editors.postgres.descriptionPlaceholder")}
          onChange={(e) => setDescription(e.target.value)}
          className={kField}
        />
      </FormRow>
      <div className="flex items-start gap-3">
        <button
          type="button"
          disabled={testing}
          data-track-label="Postgres test"
          className={`${kSmallButton} shrink-0`}
          onClick={() => void test()}
        >
          {t(testing ? "agents.editors.postgres.testing" : "agents.editors.postgres.test")}
        </button>
        <span role="status" className="min-w-0 text-sm">
          {result && "version" in result && (
            <span className="text-green-700 dark:text-green-400">
              {t("agents.editors.postgres.connected", { version: result.version })}
            </span>
          )}
          {result && "version" in result && result.warning && (
            <span className="mt-1 block text-amber-700 dark:text-amber-400">{t("agents.editors.postgres.unsafeRole")}</span>
          )}
          {result && "error" in result && <span className={kRed}>{result.error}</span>}
        </span>
      </div>
      <p className={kHint}>{t("agents.editors.postgres.note")}</p>
    </EditorDialog>
  );
}
