// What is left to do by hand once a browser's connection is uninstalled: remove the extension in the
// browser, then delete the folders it was loaded from.
import { useRef, useState } from "react";
import { Trans } from "react-i18next";
import type { BrowserKind } from "../../api/probe";
import { copyText, revealPath } from "../../platform/bridge";
import { kBrowsers } from "../../platform/constants";
import { kSmallSecondary } from "./DevicesSection";
import { useTranslation } from "../../i18n";
import { Dialog } from "../../ui/Dialog";

const kPrimary =
  "rounded-lg bg-primary-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50";
const kCode = "rounded bg-stone-100 px-1 font-mono dark:bg-stone-800";

export interface RemovalDialogProps {
  browser: BrowserKind;
  folders: string[];
  onClose: () => void;
}

export function RemovalDialog({ browser: id, folders, onClose }: RemovalDialogProps) {
  const { t } = useTranslation();
  const done = useRef<HTMLButtonElement>(null);
  const [copied, setCopied] = useState<string>();
  const browser = kBrowsers.find((b) => b.id === id) ?? kBrowsers[0];
  return (
    <Dialog
      title={t("settings.machines.uninstalledDialog.title", { browser: browser.short })}
      description={t("settings.machines.uninstalledDialog.intro")}
      onClose={onClose}
      initialFocus={done}
      footer={
        <button ref={done} type="button" className={kPrimary} onClick={onClose}>
          {t("settings.machines.uninstalledDialog.done")}
        </button>
      }
    >
      <ol className="list-decimal space-y-3 pl-5 text-sm">
        <li>
          <Trans
            i18nKey="settings.machines.uninstalledDialog.removeExtension"
            values={{ browser: browser.short, url: `${browser.id}://extensions` }}
            components={{ code: <code className={kCode} />, b: <b className="font-semibold" /> }}
          />
        </li>
        {folders.length > 0 && (
          <li className="flex flex-col gap-1.5">
            <span>{t("settings.machines.uninstalledDialog.deleteFolders", { count: folders.length })}</span>
            {folders.map((folder) => (
              <div key={folder} className="flex items-center gap-2">
                <code className="min-w-0 flex-1 select-all break-all rounded-md border border-stone-200 bg-stone-50 px-2 py-1 font-mono text-xs dark:border-stone-700 dark:bg-stone-950">
                  {folder}
                </code>
                <button
                  type="button"
                  className={kSmallSecondary}
                  onClick={() => void copyText(folder).then((ok) => ok && setCopied(folder))}
                >
                  {t(copied === folder ? "agents.browserSetup.copied" : "agents.browserSetup.copy")}
                </button>
                <button type="button" className={kSmallSecondary} onClick={() => void revealPath(folder).catch(() => undefined)}>
                  {t("agents.browserSetup.reveal")}
                </button>
              </div>
            ))}
            <p className="text-xs text-ink-muted">{t("settings.machines.uninstalledDialog.orderNote", { browser: browser.short })}</p>
          </li>
        )}
      </ol>
    </Dialog>
  );
}
