import { useState, type FormEvent } from "react";
import { kField, kHelp, kLabel, kSecondary } from "../agents/styles";
import { errorText } from "../api/client";
import { createTask } from "../api/tasks";
import { ErrorBox } from "../ui/ErrorBox";
import type { TaskTab } from "../platform/route";
import { useTranslation } from "../i18n";

export const kTaskNameMax = 200;

// A new task from its name; the new task opens on its plan, which the person writes first.
export function NewTaskForm({
  select,
  changed,
}: {
  select: (id: string | undefined, tab?: TaskTab) => void;
  changed: () => Promise<void>;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [problem, setProblem] = useState<string>();
  const [saving, setSaving] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (!trimmed) {
      setProblem(t("tasks.form.errors.name"));
      return;
    }
    setSaving(true);
    setProblem(undefined);
    let id: string;
    try {
      id = (await createTask(trimmed)).id;
    } catch (e) {
      setProblem(errorText(e));
      setSaving(false);
      return;
    }
    await changed();
    select(id, "plan");
  };

  return (
    <form className="flex max-w-[36rem] flex-col gap-4" onSubmit={(e) => void submit(e)} noValidate aria-labelledby="new-task-title">
      <h2 id="new-task-title" className="text-lg font-semibold">
        {t("tasks.form.newTitle")}
      </h2>
      {problem && <ErrorBox text={problem} />}
      <div className="flex flex-col gap-1">
        <label htmlFor="new-task-name" className={kLabel}>
          {t("tasks.form.name")}
        </label>
        <input
          id="new-task-name"
          className={kField}
          value={name}
          maxLength={kTaskNameMax}
          placeholder={t("tasks.form.namePlaceholder")}
          autoFocus
          disabled={saving}
          aria-describedby="new-task-name-help"
          onChange={(e) => setName(e.target.value)}
        />
        <p id="new-task-name-help" className={kHelp}>
          {t("tasks.form.nameHelp")}
        </p>
      </div>
      <div className="flex gap-2">
        <button
          type="submit"
          disabled={saving}
          className="rounded-md bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:opacity-50"
        >
          {saving ? t("tasks.form.saving") : t("tasks.form.create")}
        </button>
        <button type="button" className={kSecondary} disabled={saving} onClick={() => select(undefined)}>
          {t("tasks.form.cancel")}
        </button>
      </div>
    </form>
  );
}
