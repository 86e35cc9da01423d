// One toast area for the whole page: top right, at most three at once, 4 seconds unless a toast names its own.
import { useEffect } from "react";
import { createStore, useStore } from "../platform/store";
import { useTranslation } from "../i18n";

export interface Toast {
  id: number;
  kind: "plain" | "success" | "error";
  text: string;
  durationMs?: number;
  action?: { label: string; run: () => void };
}

const kMaxShown = 3;
const kDefaultMs = 4000;
const toasts = createStore<Toast[]>([]);
let nextId = 1;

export function showToast(toast: Omit<Toast, "id">): void {
  toasts.set([...toasts.get(), { ...toast, id: nextId++ }]);
}

function dismiss(id: number): void {
  toasts.set(toasts.get().filter((t) => t.id !== id));
}

const kColours = {
  plain: "border-stone-200 bg-white text-stone-800",
  success: "border-green-300 bg-green-50 text-green-900",
  error: "border-red-300 bg-red-50 text-red-900",
};

function ToastCard({ toast }: { toast: Toast }) {
  const { t } = useTranslation();
  useEffect(() => {
    const timer = window.setTimeout(() => dismiss(toast.id), toast.durationMs ?? kDefaultMs);
    return () => window.clearTimeout(timer);
  }, [toast]);
  return (
    <div role="status" className={`flex items-start gap-3 rounded-lg border px-4 py-3 text-sm shadow-lg ${kColours[toast.kind]}`}>
      <span className="flex-1">{toast.text}</span>
      {toast.action && (
        <button className="font-medium underline" onClick={toast.action.run}>
          {toast.action.label}
        </button>
      )}
      <button aria-label={t("common.close")} className="opacity-60 hover:opacity-100" onClick={() => dismiss(toast.id)}>
        ×
      </button>
    </div>
  );
}

export function ToastArea() {
  const shown = useStore(toasts).slice(0, kMaxShown);
  return (
    <div className="pointer-events-none fixed top-4 right-4 z-50 flex w-80 flex-col gap-2 [&>*]:pointer-events-auto">
      {shown.map((toast) => (
        <ToastCard key={toast.id} toast={toast} />
      ))}
    </div>
  );
}
