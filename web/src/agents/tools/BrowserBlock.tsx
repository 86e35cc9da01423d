// The browser settings of a form without a Tools tab (a task's General tab): browser access with the browser
// it drives, and the web development tools, drawn as the Tools tab draws their packs. The check boxes keep
// the packs' relation: the development tools bring browser access, and without access they go too.
import { useId, type ReactNode } from "react";
import type { TabContext } from "../SettingsForm";
import { BrowserChooser } from "./BrowserChooser";
import { ToolIcon, useToolTexts, type PackId } from "./toolRow";
import { addPack, packOn, removePack } from "./tools";
import { useTranslation } from "../../i18n";

type BrowserBlockProps = Pick<TabContext, "values" | "set" | "canEdit">;

export function BrowserBlock({ values: v, set, canEdit }: BrowserBlockProps) {
  const { t } = useTranslation();
  return (
    <div className="grid grid-cols-1 items-start gap-3 md:grid-cols-2">
      <PackCheck
        pack="browser"
        checked={packOn(v, "browser")}
        disabled={!canEdit}
        track="Browser access"
        onChange={(on) => set(on ? addPack(v, "browser") : removePack("browser"))}
      >
        <BrowserChooser
          value={v.browser}
          onChange={(browser) => set({ browser })}
          emptyLabel={t("agents.tools.noBrowser")}
          disabled={!canEdit || !v.browser_access}
        />
      </PackCheck>
      <PackCheck
        pack="devtools"
        checked={packOn(v, "devtools")}
        disabled={!canEdit}
        track="Web development tools"
        onChange={(on) => set(on ? addPack(v, "devtools") : removePack("devtools"))}
      >
        {packOn(v, "devtools") && !v.browser && (
          <p className="text-sm text-amber-700 dark:text-amber-400">{t("agents.tools.devtoolsNote")}</p>
        )}
      </PackCheck>
    </div>
  );
}

// One pack as a card: its icon tile, a check box named by its title, its help, and what goes under it.
function PackCheck(props: {
  pack: PackId;
  checked: boolean;
  disabled: boolean;
  track: string;
  onChange: (on: boolean) => void;
  children?: ReactNode;
}) {
  const { title, help } = useToolTexts()(props.pack);
  const id = useId();
  return (
    <div className="flex min-w-0 flex-col gap-2 rounded-xl border border-stone-200 bg-white p-3 dark:border-stone-700 dark:bg-stone-900">
      <div className="flex min-w-0 items-start gap-3">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-lg border border-stone-200 bg-stone-50 dark:border-stone-700 dark:bg-stone-800">
          <ToolIcon id={props.pack} />
        </div>
        <div className="flex min-w-0 flex-1 items-start gap-2 text-sm">
          <input
            id={`${id}-check`}
            type="checkbox"
            className="mt-1"
            checked={props.checked}
            disabled={props.disabled}
            aria-describedby={`${id}-help`}
            data-track-label={props.track}
            onChange={(e) => props.onChange(e.target.checked)}
          />
          <div className="flex min-w-0 flex-col gap-0.5">
            <label htmlFor={`${id}-check`} className="font-medium">
              {title}
            </label>
            <p id={`${id}-help`} className="text-ink-muted">
              {help}
            </p>
          </div>
        </div>
      </div>
      {props.children && <div className="min-w-0 pl-14">{props.children}</div>}
    </div>
  );
}
