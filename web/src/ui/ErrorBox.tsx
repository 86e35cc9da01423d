// A failure shown in place: its sentence, and the one thing to do about it when there is one.
export function ErrorBox({ text, action }: { text: string; action?: { label: string; run: () => void } }) {
  return (
    <div
      role="alert"
      className="flex flex-wrap items-center gap-x-3 gap-y-1 rounded-lg border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-200"
    >
      <span>{text}</span>
      {action && (
        <button type="button" className="font-medium underline" onClick={action.run}>
          {action.label}
        </button>
      )}
    </div>
  );
}
