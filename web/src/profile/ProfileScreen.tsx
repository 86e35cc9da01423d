// The person as the chat shows them: picture and display name, kept in the cloud; then the account card.
import { useEffect, useState } from "react";
import { accountStore, loadProfileOnce, profileStore, saveProfile } from "../account/accountStore";
import { kField, kHelp } from "../agents/styles";
import { errorText } from "../api/client";
import { PersonAvatar } from "../avatars/Avatar";
import { AvatarPicker } from "../avatars/AvatarPicker";
import { showToast } from "../ui/toasts";
import { useStore } from "../platform/store";
import { AccountCard } from "./AccountCard";
import { canSaveName, fallbackName, kDisplayNameMax, shownName } from "./profile";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

const kPrimary =
  "shrink-0 rounded-md bg-primary-600 whitespace-nowrap px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50";

export function ProfileScreen() {
  const { t } = useTranslation();
  const profile = useStore(profileStore);
  const { status } = useStore(accountStore.store);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const [picking, setPicking] = useState(false);

  useEffect(() => loadProfileOnce(), []);
  const stored = profile?.display_name ?? "";
  const loaded = profile !== undefined;
  useEffect(() => {
    if (loaded) setText(stored);
  }, [loaded, stored]);

  const name = shownName(profile, status);
  const fallback = fallbackName(status);
  const canSave = canSaveName(profile, text, saving);

  const saveName = async () => {
    if (!canSave) return;
    setSaving(true);
    try {
      await saveProfile({ display_name: text.trim() });
      showToast({ kind: "success", text: t("profile.saved") });
    } catch (error) {
      showToast({ kind: "error", text: errorText(error) });
    } finally {
      setSaving(false);
    }
  };

  const applyPicture = async (choice: string) => {
    await saveProfile({ avatar: choice === "" ? null : choice });
  };

  const initial = [...name.trim()][0]?.toUpperCase() ?? "";
  const avatar = typeof profile?.avatar === "string" ? profile.avatar : "";
  return (
    <div className="flex max-w-[42rem] flex-col gap-8">
      {/* The frame's header already says "Profile": the section carries the name without repeating it. */}
      <section data-track-private aria-label={t("profile.title")} className="flex flex-col gap-4">
        <div className="flex items-center gap-4">
          <Tooltip text={t("profile.changePicture")}>
            <button
              type="button"
              disabled={!loaded}
              aria-label={t("profile.changePicture")}
              data-track-label="Profile picture"
              onClick={() => setPicking(true)}
              className="shrink-0 overflow-hidden rounded-full focus-key:ring-2 focus-key:ring-primary-500 disabled:cursor-not-allowed disabled:opacity-60"
            >
              <PersonAvatar avatar={avatar} name={name} size={72} />
            </button>
          </Tooltip>
          <div className="min-w-0">
            <div className="text-2xl font-bold wrap-anywhere">{name || t("chat.you")}</div>
            <p className={kHelp}>{t("profile.pictureHint")}</p>
          </div>
        </div>
        <form
          className="flex flex-col gap-1.5"
          onSubmit={(event) => {
            event.preventDefault();
            void saveName();
          }}
        >
          <label htmlFor="profile-display-name" className="text-sm font-semibold">
            {t("profile.displayName")}
          </label>
          <div className="flex items-center gap-2">
            <input
              id="profile-display-name"
              value={text}
              maxLength={kDisplayNameMax}
              placeholder={fallback}
              disabled={!loaded}
              onChange={(event) => setText(event.target.value)}
              className={`${kField} min-w-0 flex-1`}
            />
            <button type="submit" disabled={!canSave} data-track-label="Profile save name" className={kPrimary}>
              {t("profile.save")}
            </button>
          </div>
          <p className={kHelp}>{t("profile.displayNameHint")}</p>
        </form>
      </section>
      <AccountCard />
      {picking && loaded && (
        <AvatarPicker
          value={avatar}
          label={name}
          title={t("profile.picture")}
          apply={applyPicture}
          close={() => setPicking(false)}
          fallback={
            <span className="flex size-full items-center justify-center bg-primary-100 font-semibold text-primary-700">{initial}</span>
          }
        />
      )}
    </div>
  );
}
