import { useEffect, useRef, useState } from "react";
import { errorText } from "../api/client";
import { cancelReminder, type Reminder } from "../api/tasks";
import { useFocusAfterRemoval } from "../ui/focus";
import { Icon } from "../ui/icons";
import { showToast } from "../ui/toasts";
import { dueText, pollReminders, type RemindersPollDeps } from "./reminders";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

// The person's pending reminders, each with a cancel button; nothing at all while there are none. A cancelled
// reminder's row gives the focus to the next row's button (or the new last one's), and the last row to
// `fallback`, since the whole list goes with it.
export function RemindersList({
  poll,
  fallback,
}: {
  poll?: Omit<RemindersPollDeps, "show">;
  fallback?: () => HTMLElement | null | undefined;
}) {
  const { t, i18n } = useTranslation();
  const [reminders, setReminders] = useState<Reminder[]>([]);
  const [cancelling, setCancelling] = useState<Reminder["id"]>();
  const list = useRef<HTMLUListElement>(null);
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;
  const beforeRemoval = useFocusAfterRemoval(list, () => fallbackRef.current?.());

  useEffect(() => pollReminders({ ...poll, show: setReminders }), [poll]);

  const cancel = async (reminder: Reminder, control: HTMLElement) => {
    if (cancelling !== undefined) return;
    setCancelling(reminder.id);
    try {
      await cancelReminder(reminder.id);
      beforeRemoval(control);
      setReminders((shown) => shown.filter((r) => r.id !== reminder.id));
    } catch (e) {
      showToast({ kind: "error", text: errorText(e) });
    }
    setCancelling(undefined);
  };

  if (reminders.length === 0) return null;
  return (
    <section aria-labelledby="reminders-title" className="flex flex-col gap-2">
      <h2 id="reminders-title" className="flex items-center gap-2 text-base font-semibold">
        <Icon name="bell" size={16} />
        {t("tasks.reminders.title")}
      </h2>
      <p className="text-sm text-ink-muted">{t("tasks.reminders.intro")}</p>
      <ul
        ref={list}
        data-track-private=""
        className="divide-y divide-stone-200 rounded-lg border border-stone-200 dark:divide-stone-700 dark:border-stone-700"
      >
        {reminders.map((reminder) => (
          <li key={reminder.id} className="flex items-center gap-3 px-4 py-2 text-sm">
            <span className="min-w-0 flex-1 truncate">{reminder.text}</span>
            <span className="shrink-0 text-xs text-ink-muted">{dueText(reminder.due_at, i18n.language)}</span>
            <Tooltip text={t("tasks.reminders.cancel")}>
              <button
                type="button"
                aria-label={t("tasks.reminders.cancelOne", { text: reminder.text })}
                data-track-label="Reminder cancel"
                // Unavailable while a cancel runs, yet still holding the focus (a disabled button would drop it).
                aria-disabled={cancelling !== undefined || undefined}
                onClick={(e) => void cancel(reminder, e.currentTarget)}
                className="flex size-7 shrink-0 items-center justify-center rounded-full text-ink-muted hover:bg-stone-100 hover:text-stone-800 aria-disabled:opacity-50 dark:hover:bg-stone-800 dark:hover:text-stone-100"
              >
                <Icon name="close" size={14} />
              </button>
            </Tooltip>
          </li>
        ))}
      </ul>
    </section>
  );
}
