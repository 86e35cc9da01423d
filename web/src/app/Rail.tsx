import { initials, personName, profileStore, accountStore } from "../account/accountStore";
import { errorText } from "../api/client";
import { showToast } from "../ui/toasts";
import { chooseTheme, currentTheme, subscribeTheme } from "../platform/theme";
import { useStore } from "../platform/store";
import { useSyncExternalStore } from "react";
import { Icon, type IconName } from "../ui/icons";
import type { Section } from "../platform/route";
import { useTranslation } from "../i18n";
import { PersonAvatar } from "../avatars/Avatar";
import { avatarKind } from "../avatars/avatarValue";
import { Tooltip } from "../ui/Tooltip";

const kEntries: { section: Section; icon: IconName; key: string }[] = [
  { section: "home", icon: "home", key: "sideNav.items.home" },
  { section: "tasks", icon: "tasks", key: "sideNav.items.tasks" },
  { section: "tools", icon: "tools", key: "sideNav.items.tools" },
  { section: "skills", icon: "skills", key: "sideNav.items.skills" },
];

export interface RailProps {
  section: Section;
  isAdmin: boolean;
  onChoose: (section: Section) => void;
}

export function Rail({ section, isAdmin, onChoose }: RailProps) {
  const { t } = useTranslation();
  const theme = useSyncExternalStore(subscribeTheme, currentTheme);
  const profile = useStore(profileStore);
  const { status } = useStore(accountStore.store);
  const name = personName(profile, status);
  const dark = theme === "dark";
  const avatar = typeof profile?.avatar === "string" ? profile.avatar : "";
  // Initials drawn in place of a picture are the button's visible text, so its name starts with them: a
  // person who calls the button by what it shows reaches it.
  const shownInitials = avatarKind(avatar) === "blank" ? initials(name) : "";
  const profileLabel = !name
    ? t("profile.title")
    : shownInitials
      ? t("profile.openInitials", { initials: shownInitials, name })
      : t("profile.open", { name });

  const toggleTheme = () => {
    chooseTheme(dark ? "light" : "dark").catch((error: unknown) =>
      showToast({ kind: "error", text: t("sideNav.themeNotSaved", { error: errorText(error) }) }),
    );
  };

  return (
    <nav
      aria-label={t("sideNav.primaryNav")}
      className="sticky top-0 flex h-screen w-20 shrink-0 flex-col items-center justify-between bg-[#4b3283] py-4 text-white"
    >
      <div className="flex w-full flex-col items-center gap-3">
        {kEntries.map((entry) => (
          <button
            key={entry.section}
            aria-current={section === entry.section ? "page" : undefined}
            onClick={() => onChoose(entry.section)}
            className="flex w-full flex-col items-center gap-1 px-1"
          >
            <span
              className={`flex size-9 items-center justify-center rounded-lg ${section === entry.section ? "bg-white/20" : "hover:bg-white/10"}`}
            >
              <Icon name={entry.icon} />
            </span>
            {/* Longer words of some languages wrap, hyphenated where the engine can, rather than run past the rail. */}
            <span className="max-w-full text-center text-[10px] leading-tight break-words hyphens-auto">{t(entry.key)}</span>
          </button>
        ))}
      </div>
      <div className="flex flex-col items-center gap-3">
        <Tooltip text={dark ? t("sideNav.toLight") : t("sideNav.toDark")}>
          <button
            role="switch"
            aria-checked={dark}
            aria-label={t("sideNav.darkMode")}
            data-track-label="Rail dark mode"
            onClick={toggleTheme}
            className={`flex h-6 w-11 items-center rounded-full bg-white/25 px-0.5 ${dark ? "justify-end" : "justify-start"}`}
          >
            <span className="flex size-5 items-center justify-center rounded-full bg-white text-[#4b3283]">
              <Icon name={dark ? "moon" : "sun"} size={12} />
            </span>
          </button>
        </Tooltip>
        <div data-track-private="">
          <Tooltip text={name}>
            <button
              aria-label={profileLabel}
              data-track-label="Rail profile"
              onClick={() => onChoose("profile")}
              className={`flex size-11 items-center justify-center overflow-hidden rounded-full bg-white/15 text-sm font-semibold ${section === "profile" ? "ring-2 ring-white" : ""}`}
            >
              {/* The button's name says whose profile it is; the picture would only say it again, differently. */}
              <span aria-hidden="true" className="flex size-full items-center justify-center">
                {avatarKind(avatar) !== "blank" ? (
                  <PersonAvatar avatar={avatar} name={name} size={44} />
                ) : (
                  initials(name) || <Icon name="person" />
                )}
              </span>
            </button>
          </Tooltip>
        </div>
        {isAdmin && (
          <Tooltip text={t("sideNav.items.settings")}>
            <button
              aria-label={t("sideNav.items.settings")}
              onClick={() => onChoose("settings")}
              className={`flex size-11 items-center justify-center rounded-full ${section === "settings" ? "bg-white/30" : "bg-white/10 hover:bg-white/20"}`}
            >
              <Icon name="settings" />
            </button>
          </Tooltip>
        )}
      </div>
    </nav>
  );
}
