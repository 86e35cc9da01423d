// The row that shows one pack or kind of tool, the packs' and kinds' texts and icons, and the button that
// shows a pack's tools from the catalog. The Tools tab and the Tools library both draw their rows with these.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../api/client";
import { getToolCatalog, type CatalogPack } from "../../api/tools";
import { Icon, kIconButton } from "../../ui/icons";
import type { SiteKind } from "../config";
import { useTranslation } from "../../i18n";
import { Dialog } from "../../ui/Dialog";
import { Tooltip } from "../../ui/Tooltip";

export type PackId = "browser" | "devtools" | "sqlite" | "docker";
export type KindId = "folder" | "local" | "container" | "postgres" | SiteKind;
export type ToolId = PackId | KindId;

export const kPackIds: readonly PackId[] = ["browser", "devtools", "sqlite", "docker"];

export interface ToolRowProps {
  icon: ReactNode; // a tile's glyph, already in its colour
  title: string;
  line: string;
  help: string; // the line's tooltip
  onLine?: () => void; // opens the row's editor, for a person who may edit
  actions?: ReactNode;
  children?: ReactNode; // content under the row, indented past the tile
  library?: boolean; // highlights under the pointer
}

export function ToolRow(props: ToolRowProps) {
  const hover = props.library ? "hover:bg-stone-100 dark:hover:bg-stone-800" : "";
  // The name and the line wrap rather than cut: a line can be a path or an address whose end matters.
  return (
    <div
      className={`flex min-w-0 flex-col gap-2 rounded-xl border border-stone-200 bg-white p-3 dark:border-stone-700 dark:bg-stone-900 ${hover}`}
    >
      <div className="flex min-w-0 items-center gap-3">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-lg border border-stone-200 bg-stone-50 dark:border-stone-700 dark:bg-stone-800">
          {props.icon}
        </div>
        <div className="flex min-w-0 flex-1 flex-col">
          <div className="font-medium wrap-anywhere">{props.title}</div>
          <Tooltip text={props.help}>
            {props.onLine ? (
              <button
                type="button"
                data-track-label="Tool row line"
                onClick={props.onLine}
                className="text-left text-sm wrap-anywhere text-ink-muted hover:underline"
              >
                {props.line}
              </button>
            ) : (
              <div className="text-sm wrap-anywhere text-ink-muted">{props.line}</div>
            )}
          </Tooltip>
        </div>
        {props.actions && <div className="flex shrink-0 items-center gap-1">{props.actions}</div>}
      </div>
      {props.children && <div className="min-w-0 pl-14">{props.children}</div>}
    </div>
  );
}

// The title, short line and help of a pack or kind in the page's language.
export function useToolTexts(): (id: ToolId) => { title: string; line: string; help: string } {
  const { t } = useTranslation();
  return useCallback(
    (id: ToolId) => {
      const group = (kPackIds as readonly string[]).includes(id) ? "packs" : "kinds";
      return {
        title: t(`agents.tools.${group}.${id}.title`),
        line: t(`agents.tools.${group}.${id}.line`),
        help: t(`agents.tools.${group}.${id}.help`),
      };
    },
    [t],
  );
}

const kColours: Record<ToolId, string> = {
  browser: "text-sky-500",
  devtools: "text-amber-500",
  sqlite: "text-emerald-500",
  docker: "text-blue-500",
  local: "text-violet-500",
  container: "text-sky-500",
  folder: "text-yellow-500",
  postgres: "text-sky-700 dark:text-sky-600",
  gmail: "text-red-500",
  calendar: "text-blue-500",
  travel: "text-teal-500",
  news: "text-amber-500",
  website: "text-indigo-500",
};

export function ToolIcon({ id, size = 24 }: { id: ToolId; size?: number }) {
  return <Icon name={id} size={size} className={kColours[id]} />;
}

// The information button that shows a pack's tools from the catalog.
export function PackToolsButton({ pack }: { pack: PackId }) {
  const { t } = useTranslation();
  const texts = useToolTexts();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const label = t("agents.tools.showTools", { section: texts(pack).title });
  const close = useCallback(() => {
    setOpen(false);
    button.current?.focus();
  }, []);
  return (
    <>
      <Tooltip text={label}>
        <button
          ref={button}
          type="button"
          aria-label={label}
          data-track-label={`Show tools ${pack}`}
          onClick={() => setOpen(true)}
          className={`${kIconButton} hover:text-stone-800 dark:hover:text-stone-100`}
        >
          <Icon name="info" />
        </button>
      </Tooltip>
      {open && <PackToolsDialog pack={pack} onClose={close} />}
    </>
  );
}

type Catalog = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; packs: CatalogPack[] };

function PackToolsDialog({ pack, onClose }: { pack: PackId; onClose: () => void }) {
  const { t } = useTranslation();
  const texts = useToolTexts();
  const [catalog, setCatalog] = useState<Catalog>({ state: "loading" });
  const closeButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let live = true;
    getToolCatalog().then(
      (packs) => live && setCatalog({ state: "ready", packs }),
      (e: unknown) => live && setCatalog({ state: "failed", message: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const title = texts(pack).title;
  const tools = catalog.state === "ready" ? (catalog.packs.find((p) => p.pack === pack)?.tools ?? []) : [];
  return (
    <Dialog
      title={title}
      description={catalog.state === "ready" ? t("agents.tools.toolCount", { count: tools.length }) : undefined}
      headerEnd={
        <Tooltip text={t("agents.tools.close")}>
          <button
            ref={closeButton}
            type="button"
            aria-label={t("agents.tools.close")}
            data-track-label="Close tools dialog"
            onClick={onClose}
            className={`${kIconButton} hover:text-stone-800 dark:hover:text-stone-100`}
          >
            <Icon name="close" />
          </button>
        </Tooltip>
      }
      onClose={onClose}
      closeOnBackdrop
      initialFocus={closeButton}
      size="max-h-[85vh] max-w-[36rem]"
      footer={
        <button
          type="button"
          onClick={onClose}
          className="rounded-md border border-stone-300 px-3 py-1.5 text-sm hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-800"
        >
          {t("agents.tools.close")}
        </button>
      }
    >
      {catalog.state === "loading" && <p className="text-sm text-ink-muted">{t("agents.tools.loading")}</p>}
      {catalog.state === "failed" && (
        <p role="alert" className="text-sm text-red-700 dark:text-red-400">
          {catalog.message}
        </p>
      )}
      {tools.map((tool) => (
        <div key={tool.name} className="flex flex-col gap-1 border-b border-stone-100 pb-2 last:border-0 dark:border-stone-800">
          <div className="flex flex-wrap items-center gap-2">
            <code className="font-mono text-sm break-all">{tool.name}</code>
            {tool.changes && (
              <span className="rounded-full bg-amber-100 px-2 py-0.5 text-xs text-amber-800 dark:bg-amber-900/60 dark:text-amber-200">
                {t("agents.tools.allowChanges")}
              </span>
            )}
          </div>
          <p className="text-sm text-stone-600 dark:text-stone-300">{tool.description}</p>
        </div>
      ))}
    </Dialog>
  );
}
