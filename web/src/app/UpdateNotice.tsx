import { useCallback, useEffect, useState } from "react";
import { getUpdate, type UpdateInfo } from "../api/routes";
import { openInBrowser } from "../platform/bridge";
import { kUpdateCheckChanged } from "../platform/constants";
import { kStorageKeys, readStored, writeStored } from "../platform/storage";
import { Icon } from "../ui/icons";
import { useTranslation } from "../i18n";
import { Tooltip } from "../ui/Tooltip";

const kCheckEveryMs = 6 * 60 * 60 * 1000;

// A banner at the top of the screen, in the flow, so that it covers nothing the person is working in.
export function UpdateNotice() {
  const { t } = useTranslation();
  const [info, setInfo] = useState<UpdateInfo>();
  const [dismissed, setDismissed] = useState(() => readStored(kStorageKeys.updateDismissed));
  const check = useCallback(() => {
    getUpdate().then(setInfo, () => undefined);
  }, []);
  useEffect(() => {
    check();
    const timer = window.setInterval(check, kCheckEveryMs);
    window.addEventListener("online", check);
    window.addEventListener(kUpdateCheckChanged, check);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("online", check);
      window.removeEventListener(kUpdateCheckChanged, check);
    };
  }, [check]);
  if (!info?.update_available || !info.latest_version || info.latest_version === dismissed) return null;
  const latest = info.latest_version;
  return (
    <div className="my-2 flex shrink-0 items-center gap-3 rounded-lg border border-stone-200 bg-white px-3 py-2 text-sm dark:border-stone-700 dark:bg-stone-800">
      <Icon name="alert" className="shrink-0 text-amber-500" />
      <span className="min-w-0 flex-1">{t("updates.notice.message", { latest, current: info.current_version ?? "" })}</span>
      <button
        className="shrink-0 rounded-md bg-primary-600 px-3 py-1 whitespace-nowrap text-white"
        data-track-label="Update download"
        onClick={() => info.url && void openInBrowser(info.url)}
      >
        {t("updates.notice.download")}
      </button>
      <Tooltip text={t("updates.notice.later")}>
        <button
          aria-label={t("updates.notice.later")}
          data-track-label="Update later"
          onClick={() => {
            writeStored(kStorageKeys.updateDismissed, latest);
            setDismissed(latest);
          }}
        >
          ×
        </button>
      </Tooltip>
    </div>
  );
}
