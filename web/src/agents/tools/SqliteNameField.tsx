import { useId } from "react";
import { kLimits } from "../limits";
import { sqliteNameValid } from "./sqliteName";
import { useTranslation } from "../../i18n";

// The longest name the pattern takes: its first character and the most that may follow.
const kMaxLength = 1 + Number(/\{0,(\d+)\}\$$/.exec(kLimits.sqliteName.source)?.[1] ?? 0);

// The name of the local database, under the local database pack, with where it will be stored.
export function SqliteNameField(props: { value: string; onChange: (name: string) => void; disabled: boolean }) {
  const { t } = useTranslation();
  const id = useId();
  const name = props.value.trim();
  const invalid = name !== "" && !sqliteNameValid(name);
  const border = invalid ? "border-red-500 dark:border-red-500" : "border-stone-300 dark:border-stone-600";
  let note = <span className="text-ink-muted">{t("agents.tools.sqlite.blank")}</span>;
  if (invalid) note = <span className="text-red-700 dark:text-red-400">{t("agents.tools.sqlite.invalid")}</span>;
  else if (name !== "")
    note = <span className="text-ink-muted">{t("agents.tools.sqlite.stored", { file: `~/Quorvia/databases/${name}.sqlite` })}</span>;
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-sm font-medium">
        {t("agents.tools.sqlite.label")}
      </label>
      <input
        id={id}
        value={props.value}
        maxLength={kMaxLength}
        placeholder={t("agents.tools.sqlite.placeholder")}
        data-track-private
        disabled={props.disabled}
        aria-invalid={invalid || undefined}
        aria-describedby={`${id}-note`}
        onChange={(e) => props.onChange(e.target.value)}
        className={`w-full rounded-md border bg-white px-2 py-1.5 text-sm disabled:opacity-60 dark:bg-stone-800 ${border}`}
      />
      <p id={`${id}-note`} className="text-xs break-words">
        {note}
      </p>
    </div>
  );
}
