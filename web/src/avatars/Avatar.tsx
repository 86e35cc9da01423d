// Small square avatars of agents and the person: an image, an emoji or the app's picture, optionally with
// a presence dot.
import type { ReactNode } from "react";
import iconUrl from "../assets/quorvia-icon.png";
import { Icon } from "../ui/icons";
import { avatarKind, initialOf, initialSize, kDefaultAvatarSize, presenceDotSize, textSize } from "./avatarValue";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

export type Presence = "online" | "offline";

export interface AvatarProps {
  value?: string;
  label?: string;
  size?: number;
  fallback?: ReactNode;
}

export function Avatar({ value, label, size = kDefaultAvatarSize, fallback }: AvatarProps) {
  const { t } = useTranslation();
  const alt = label ? t("avatars.alt", { label }) : t("avatars.agentAlt");
  const box = { width: size, height: size };
  const kind = avatarKind(value);
  if (kind === "image" || (kind === "blank" && fallback === undefined)) {
    return (
      <img
        src={kind === "image" ? value : iconUrl}
        alt={alt}
        style={box}
        className="shrink-0 rounded-md border border-black/10 object-cover dark:border-white/10"
      />
    );
  }
  if (kind === "text") {
    return (
      <span
        role="img"
        aria-label={alt}
        style={{ ...box, fontSize: textSize(size), lineHeight: 1 }}
        className="inline-flex shrink-0 items-center justify-center overflow-hidden rounded-md bg-stone-200 dark:bg-stone-700"
      >
        {value}
      </span>
    );
  }
  return (
    <span role="img" aria-label={alt} style={box} className="inline-flex shrink-0 overflow-hidden rounded-md">
      {fallback}
    </span>
  );
}

export function AvatarWithPresence({ presence, ...avatar }: Omit<AvatarProps, "fallback"> & { presence?: Presence }) {
  const { t } = useTranslation();
  if (!presence) return <Avatar {...avatar} />;
  const dot = presenceDotSize(avatar.size ?? kDefaultAvatarSize);
  const label = presence === "online" ? t("avatars.online") : t("avatars.offline");
  return (
    <span className="relative inline-flex shrink-0">
      <Avatar {...avatar} />
      <Tooltip text={label}>
        <span
          role="img"
          aria-label={label}
          data-presence={presence}
          style={{ width: dot, height: dot, right: -2, bottom: -2 }}
          className={`absolute box-border rounded-full border-2 border-stone-50 dark:border-stone-900 ${
            presence === "online" ? "bg-green-500" : "bg-white shadow-[inset_0_0_0_1.5px_#a8a29e]"
          }`}
        />
      </Tooltip>
    </span>
  );
}

export function PersonAvatar({ avatar, name, size = kDefaultAvatarSize }: { avatar?: string; name?: string; size?: number }) {
  const initial = initialOf(name);
  const fallback = (
    <span
      className="flex size-full items-center justify-center bg-primary-600 font-semibold text-white"
      style={{ fontSize: initialSize(size), lineHeight: 1 }}
    >
      {initial ?? <Icon name="person" size={Math.round(size / 2)} />}
    </span>
  );
  return <Avatar value={avatar} label={name} size={size} fallback={fallback} />;
}
