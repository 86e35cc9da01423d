// The dialog that sets an avatar: an emoji from the grid, any emoji typed in, an uploaded picture, or the
// default. The caller applies the choice; the dialog stays open and shows the problem when that fails.
import { useRef, useState, type ReactNode } from "react";
import { errorText } from "../api/client";
import { ErrorBox } from "../ui/ErrorBox";
import { Dialog } from "../ui/Dialog";
import { Avatar } from "./Avatar";
import { avatarKind, kAvatarEmojis } from "./avatarValue";
import { AvatarImageError, avatarFromFile } from "./uploadImage";
import { useTranslation } from "../i18n";

export interface AvatarPickerProps {
  value?: string;
  label?: string;
  apply: (value: string) => Promise<void>;
  close: () => void;
  title?: string;
  fallback?: ReactNode;
}

const kButton = "rounded-lg px-3 py-1.5 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50";
const kSecondary = `${kButton} border border-stone-300 text-stone-700 hover:bg-stone-100 dark:border-stone-600 dark:text-stone-200 dark:hover:bg-stone-800`;
const kHeading = "mb-2 text-xs font-semibold tracking-wide text-ink-muted uppercase";

export function AvatarPicker({ value, label, apply, close, title, fallback }: AvatarPickerProps) {
  const { t } = useTranslation();
  const current = value ?? "";
  const [typed, setTyped] = useState(avatarKind(current) === "image" ? "" : current);
  const [applying, setApplying] = useState(false);
  const [problem, setProblem] = useState<string>();
  const file = useRef<HTMLInputElement>(null);

  const choose = async (next: string | (() => Promise<string>)) => {
    setApplying(true);
    setProblem(undefined);
    try {
      await apply(typeof next === "string" ? next : await next());
      close();
    } catch (error) {
      if (error instanceof AvatarImageError) setProblem(t(`avatars.picker.errors.${error.key}`));
      else setProblem(errorText(error));
      setApplying(false);
    }
  };

  const applyTyped = () => {
    const text = typed.trim();
    if (text !== "") void choose(text);
  };

  const onFile = (event: React.ChangeEvent<HTMLInputElement>) => {
    const chosen = event.target.files?.[0];
    // Cleared each time, so that the same file can be chosen again.
    event.target.value = "";
    if (chosen) void choose(() => avatarFromFile(chosen));
  };

  return (
    <Dialog
      title={title ?? t("avatars.picker.title")}
      description={<p className="text-xs">{t("avatars.picker.savedAtOnce")}</p>}
      icon={<Avatar value={current} label={label} size={48} fallback={fallback} />}
      onClose={close}
      busy={applying}
      closeOnBackdrop
      size="max-w-md"
      footer={
        <>
          {applying && <span className="text-xs text-ink-muted">{t("avatars.picker.saving")}</span>}
          <button className={kSecondary} disabled={applying} onClick={close}>
            {t("avatars.picker.cancel")}
          </button>
        </>
      }
    >
      <div>
        <h3 className={kHeading}>{t("avatars.picker.emoji")}</h3>
        <div className="grid grid-cols-8 gap-1">
          {kAvatarEmojis.map((emoji) => (
            <button
              key={emoji}
              aria-label={t("avatars.picker.use", { emoji })}
              disabled={applying}
              onClick={() => void choose(emoji)}
              className={`flex aspect-square items-center justify-center rounded-md text-xl hover:bg-stone-100 disabled:opacity-50 dark:hover:bg-stone-800 ${
                emoji === current ? "ring-2 ring-primary-500" : ""
              }`}
            >
              {emoji}
            </button>
          ))}
        </div>

        <h3 className={`${kHeading} mt-4`}>{t("avatars.picker.other")}</h3>
        <div className="flex items-center gap-2">
          <input
            value={typed}
            maxLength={12}
            placeholder="🤖"
            aria-label={t("avatars.picker.field")}
            disabled={applying}
            onChange={(event) => setTyped(event.target.value)}
            onKeyDown={(event) => {
              if (event.key !== "Enter") return;
              // Otherwise the key, once the picker has closed, would press the button that focus went back to.
              event.preventDefault();
              applyTyped();
            }}
            className="w-24 rounded-md border border-stone-300 px-2 py-1 text-center text-sm dark:border-stone-600 dark:bg-stone-800"
          />
          <button className={kSecondary} disabled={applying || typed.trim() === ""} onClick={applyTyped}>
            {t("avatars.picker.useButton")}
          </button>
        </div>

        <h3 className={`${kHeading} mt-4`}>{t("avatars.picker.image")}</h3>
        <div className="flex items-center gap-2">
          <button className={kSecondary} disabled={applying} onClick={() => file.current?.click()}>
            {t("avatars.picker.upload")}
          </button>
          {avatarKind(current) !== "blank" && (
            <button className={kSecondary} disabled={applying} onClick={() => void choose("")}>
              {t("avatars.picker.useDefault")}
            </button>
          )}
          <input ref={file} type="file" accept="image/*" className="hidden" onChange={onFile} />
        </div>

        {problem !== undefined && (
          <div className="mt-4">
            <ErrorBox text={problem} />
          </div>
        )}
      </div>
    </Dialog>
  );
}
