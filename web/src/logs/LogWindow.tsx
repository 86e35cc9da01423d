import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { errorText } from "../api/client";
import { getFollow, stopFollow } from "../api/follows";
import { ErrorBox } from "../ui/ErrorBox";
import { Icon } from "../ui/icons";
import { FollowPoller } from "./followPoller";
import { atBottom, filterLines, kStartView, reduceLog, type ViewState } from "./logView";
import { useTranslation } from "../i18n";

const kGrey = "bg-stone-200 text-stone-700 dark:bg-stone-700 dark:text-stone-200";
const kRed = "bg-red-100 text-red-800 dark:bg-red-950 dark:text-red-200";
const kBadgeColours: Record<ViewState, string> = {
  loading: kGrey,
  following: "bg-green-100 text-green-800 dark:bg-green-950 dark:text-green-200",
  ended: kGrey,
  stopped: kGrey,
  failed: kRed,
  gone: kRed,
};

const kButton =
  "flex items-center gap-1.5 rounded-md border border-stone-300 px-2.5 py-1 text-sm hover:bg-stone-100 dark:border-stone-600 dark:hover:bg-stone-800";

// The whole page of a container-log window: the live lines of one follow, with a filter, Clear and Stop.
export function LogWindow({ followId }: { followId: string }) {
  const { t } = useTranslation();
  const [view, dispatch] = useReducer(reduceLog, kStartView);
  const [filter, setFilter] = useState("");
  const [stick, setStick] = useState(true);
  const [stopError, setStopError] = useState<string>();
  const poller = useRef<FollowPoller>(undefined);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const p = new FollowPoller({
      get: (after) => getFollow(followId, after),
      emit: dispatch,
      setTimeout: (run, ms) => window.setTimeout(run, ms),
      clearTimeout: (handle) => window.clearTimeout(handle as number),
    });
    poller.current = p;
    p.now();
    return () => p.close();
  }, [followId]);

  useEffect(() => {
    document.title = view.name ? t("dockerLogs.title", { name: view.name }) : t("dockerLogs.titleLoading");
  }, [view.name, t]);

  const shown = useMemo(() => filterLines(view.lines, filter), [view.lines, filter]);
  // The same elements while the lines stay the same, so that a poll without news redraws none of them.
  const rows = useMemo(
    () =>
      shown.map((line) => (
        <div
          key={line.seq}
          className={`whitespace-pre-wrap wrap-anywhere ${line.stream === "stderr" ? "text-red-700 dark:text-red-400" : ""}`}
        >
          {line.text === "" ? "\u00a0" : line.text}
        </div>
      )),
    [shown],
  );

  useLayoutEffect(() => {
    const el = area.current;
    if (el && stick) el.scrollTop = el.scrollHeight;
  }, [shown, stick]);

  const stop = () => {
    setStopError(undefined);
    stopFollow(followId).then(
      () => poller.current?.now(),
      (e: unknown) => setStopError(errorText(e)),
    );
  };

  const errors = [view.error, stopError].filter((e): e is string => Boolean(e));
  return (
    <main className="flex h-screen flex-col bg-stone-50 dark:bg-stone-900">
      <header className="flex items-center gap-3 border-b border-stone-200 px-4 py-2 dark:border-stone-700">
        <h1 className="min-w-0 truncate font-semibold" data-track-private>
          {view.name || t("dockerLogs.titleLoading")}
        </h1>
        <span className={`shrink-0 rounded-full px-2 py-0.5 text-xs font-medium ${kBadgeColours[view.state]}`}>
          {t(`dockerLogs.state.${view.state}`)}
        </span>
        <div className="ml-auto flex shrink-0 items-center gap-2">
          <span data-track-private>
            <input
              type="search"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
              placeholder={t("dockerLogs.filter")}
              aria-label={t("dockerLogs.filter")}
              className="w-48 rounded-md border border-stone-300 bg-white px-2 py-1 text-sm dark:border-stone-600 dark:bg-stone-800"
            />
          </span>
          <button className={kButton} data-track-label="Docker logs clear" onClick={() => dispatch({ type: "clear" })}>
            <Icon name="eraser" size={16} />
            {t("dockerLogs.clear")}
          </button>
          {view.state === "following" && (
            <button className={kButton} data-track-label="Docker logs stop" onClick={stop}>
              <Icon name="stop" size={16} />
              {t("dockerLogs.stop")}
            </button>
          )}
        </div>
      </header>
      {errors.length > 0 && (
        <div className="flex flex-col gap-2 px-4 pt-2">
          {errors.map((text, i) => (
            <ErrorBox key={i} text={text} />
          ))}
        </div>
      )}
      <div className="relative min-h-0 flex-1">
        <div
          ref={area}
          // The window's content, which the keyboard scrolls too; it may hold thousands of lines, so it is a
          // tab stop whether or not they overflow rather than watched for it.
          tabIndex={0}
          data-testid="log-lines"
          data-track-private
          onScroll={(e) => setStick(atBottom(e.currentTarget))}
          className="h-full overflow-y-auto px-4 py-2 font-mono text-[12px] leading-[20px] outline-none focus-key:ring-2 focus-key:ring-primary-500 focus-key:ring-inset"
        >
          {shown.length === 0 ? (
            <div className="text-ink-muted">{view.state === "loading" ? t("dockerLogs.loading") : t("dockerLogs.empty")}</div>
          ) : (
            rows
          )}
        </div>
        {!stick && (
          <button
            className="absolute right-4 bottom-3 rounded-full bg-primary-600 px-3 py-1 text-sm text-white shadow-lg hover:bg-primary-700"
            data-track-label="Docker logs latest"
            onClick={() => setStick(true)}
          >
            {t("dockerLogs.latest")}
          </button>
        )}
      </div>
    </main>
  );
}
