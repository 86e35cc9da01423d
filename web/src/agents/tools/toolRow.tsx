// The row that shows one pack or kind of tool, the packs' and kinds' texts and icons, and the button that
// shows a pack's tools from the catalog. The Tools tab and the Tools library both draw their rows with these.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { getToolCatalog, type CatalogPack } from "../../api/tools";
import type { SiteKind } from "../config";

export type PackId = "browser" | "devtools" | "sqlite" | "docker";
export type KindId = "folder" | "local" | "container" | "postgres" | SiteKind;
export type ToolId = PackId | KindId;

export const kPackIds: readonly PackId[] = ["browser", "devtools", "sqlite", "docker"];

export interface ToolRowProps {
  icon: ReactNode; // a tile's glyph, already in its colour
  title: string;
  line: string;
  help: string; // the row's title text
  onLine?: () => void; // opens the row's editor, for a person who may edit
  actions?: ReactNode;
  children?: ReactNode; // content under the row, indented past the tile
  library?: boolean; // highlights under the pointer
}

export function ToolRow(props: ToolRowProps) {
  const hover = props.library ? "hover:bg-stone-100 dark:hover:bg-stone-800" : "";
  return (
    <div
      title={props.help}
      className={`flex min-w-0 flex-col gap-2 rounded-xl border border-stone-200 bg-white p-3 dark:border-stone-700 dark:bg-stone-900 ${hover}`}
    >
      <div className="flex min-w-0 items-center gap-3">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-lg border border-stone-200 bg-stone-50 dark:border-stone-700 dark:bg-stone-800">
          {props.icon}
        </div>
        <div className="flex min-w-0 flex-1 flex-col">
          <div className="truncate font-medium">{props.title}</div>
          {props.onLine ? (
            <button
              type="button"
              title={props.help}
              data-track-label="Tool row line"
              onClick={props.onLine}
              className="truncate text-left text-sm text-stone-500 hover:underline dark:text-stone-400"
            >
              {props.line}
            </button>
          ) : (
            <div className="truncate text-sm text-stone-500 dark:text-stone-400">{props.line}</div>
          )}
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

// Line glyphs of the packs and kinds, and of the rows' actions.
const kGlyphs = {
  browser: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9s1.3-6.3 3.8-9z",
  devtools: "M8 8l-5 4 5 4M16 8l5 4-5 4M14 4l-4 16",
  sqlite: "M12 8c4.4 0 8-1.3 8-3s-3.6-3-8-3-8 1.3-8 3 3.6 3 8 3zM4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3",
  docker: "M3 13h18c0 4-3.5 7-9 7s-9-3-9-7zM5 13V9h4v4M9 13V9h4v4M13 13V9h4v4M9 9V5h4v4",
  local: "M3 5h18v12H3zM8 21h8M12 17v4M7 9l3 2-3 2M12 13h4",
  container: "M21 8l-9-5-9 5v8l9 5 9-5zM3 8l9 5 9-5M12 13v8",
  folder: "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z",
  postgres: "M12 7c4 0 7-1.1 7-2.5S16 2 12 2 5 3.1 5 4.5 8 7 12 7zM5 4.5v15C5 20.9 8 22 12 22s7-1.1 7-2.5v-15M5 12c0 1.4 3 2.5 7 2.5s7-1.1 7-2.5M15 17l2 2 4-4",
  gmail: "M3 6h18v12H3zM3 6l9 7 9-7",
  calendar: "M4 6h16v14H4zM4 10h16M8 3v5M16 3v5",
  travel: "M21 16v-2l-8-5V3.5a1.5 1.5 0 0 0-3 0V9l-8 5v2l8-2.5V19l-2 1.5V22l3.5-1 3.5 1v-1.5L13 19v-5.5z",
  news: "M4 5h13v14a2 2 0 0 0 2 2H6a2 2 0 0 1-2-2zM17 9h3v10a2 2 0 0 1-4 0M8 9h5M8 13h5M8 17h3",
  website: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3.5 9h17M3.5 15h17M12 3c-2 2.5-3 5.5-3 9s1 6.5 3 9M12 3c2 2.5 3 5.5 3 9s-1 6.5-3 9",
  info: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 8h.01",
  pencil: "M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  plus: "M12 5v14M5 12h14",
  close: "M6 6l12 12M18 6L6 18",
} as const;

export type GlyphName = keyof typeof kGlyphs;

export function Glyph({ name, size = 20, className = "" }: { name: GlyphName; size?: number; className?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className={className}>
      <path d={kGlyphs[name]} />
    </svg>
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
  return <Glyph name={id} size={size} className={kColours[id]} />;
}

// A small square button with a glyph, as the rows' actions are drawn.
export const kActionButton =
  "flex h-8 w-8 items-center justify-center rounded-md text-stone-500 hover:bg-stone-100 hover:text-stone-800 disabled:cursor-not-allowed disabled:opacity-40 dark:text-stone-400 dark:hover:bg-stone-800 dark:hover:text-stone-100";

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
      <button
        ref={button}
        type="button"
        aria-label={label}
        title={label}
        data-track-label={`Show tools ${pack}`}
        onClick={() => setOpen(true)}
        className={kActionButton}
      >
        <Glyph name="info" />
      </button>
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
      (e: unknown) => live && setCatalog({ state: "failed", message: e instanceof Error ? e.message : String(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    closeButton.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // The dialog sits over other dialogs: Escape closes this one only.
      e.stopImmediatePropagation();
      onClose();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  const title = texts(pack).title;
  const tools = catalog.state === "ready" ? (catalog.packs.find((p) => p.pack === pack)?.tools ?? []) : [];
  return (
    <div
      className="fixed inset-0 z-[60] flex items-center justify-center bg-black/40 p-4"
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className="flex max-h-[85vh] w-full max-w-[36rem] flex-col gap-3 rounded-xl bg-white p-5 shadow-xl dark:bg-stone-900"
      >
        <div className="flex items-start gap-3">
          <div className="flex min-w-0 flex-1 flex-col">
            <h2 className="text-lg font-semibold">{title}</h2>
            {catalog.state === "ready" && (
              <span className="text-sm text-stone-500 dark:text-stone-400">
                {t("agents.tools.toolCount", { count: tools.length })}
              </span>
            )}
          </div>
          <button
            ref={closeButton}
            type="button"
            aria-label={t("agents.tools.close")}
            title={t("agents.tools.close")}
            data-track-label="Close tools dialog"
            onClick={onClose}
            className={kActionButton}
          >
            <Glyph name="close" />
          </button>
        </div>
        <div className="flex min-h-0 flex-col gap-3 overflow-y-auto">
          {catalog.state === "loading" && <p className="text-sm text-stone-500">{t("agents.tools.loading")}</p>}
          {catalog.state === "failed" && (
            <p role="alert" className="text-sm text-red-600 dark:text-red-400">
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
        </div>
        <div className="flex justify-end">
          <button
            type="button"
            onClick={onClose}
            className="rounded-md border border-stone-300 px-3 py-1.5 text-sm hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-800"
          >
            {t("agents.tools.close")}
          </button>
        </div>
      </div>
    </div>
  );
}
