import { AvatarWithPresence } from "../avatars/Avatar";
import { useTranslation } from "../i18n";

// The answering agent's picture with a glow, its name and three dots, while its turn runs.
export function ThinkingIndicator({ label, avatar }: { label: string; avatar: string }) {
  const { t } = useTranslation();
  return (
    <div role="status" aria-label={t("chat.thinking", { name: label })} className="flex items-center gap-3 px-2 py-2">
      <span className="thinking-glow relative inline-flex rounded-md">
        <AvatarWithPresence value={avatar} label={label} size={36} />
      </span>
      <span className="font-semibold">{label}</span>
      <span className="flex gap-1" aria-hidden="true">
        {[0, 0.18, 0.36].map((delay) => (
          <span key={delay} className="thinking-dot h-1.5 w-1.5 rounded-full bg-stone-400" style={{ animationDelay: `${delay}s` }} />
        ))}
      </span>
    </div>
  );
}
