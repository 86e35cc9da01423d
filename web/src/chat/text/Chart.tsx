// A "d3" block: the agent's chart code runs in a frame sandboxed to scripts only, so it cannot reach the
// page; the frame tells its height and errors by window messages carrying this chart's id.
import { useEffect, useId, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { chartDocument, chartMessage, clampHeight, kChartStartHeight } from "./chartDocument";
import { useTranslation } from "../../i18n";

let library: Promise<string> | undefined;

// The chart library's text, loaded once on first need as a page file of its own.
function loadLibrary(): Promise<string> {
  if (!library) {
    library = import("d3/dist/d3.min.js?raw").then((module) => module.default as string);
    // A failed load is tried again by the next chart.
    library.catch(() => {
      library = undefined;
    });
  }
  return library;
}

export function Chart({ code }: { code: string }) {
  const { t } = useTranslation();
  const chartId = useId();
  const frame = useRef<HTMLIFrameElement>(null);
  const [doc, setDoc] = useState<{ text: string; dark: boolean }>();
  const [height, setHeight] = useState(kChartStartHeight);
  const [error, setError] = useState<string>();

  useEffect(() => {
    let live = true;
    setDoc(undefined);
    setError(undefined);
    loadLibrary().then(
      (text) => {
        // The frame takes the theme of this moment; a later theme change does not redraw it.
        const dark = document.documentElement.classList.contains("dark");
        if (live) setDoc({ text: chartDocument(code, text, chartId, dark), dark });
      },
      (failure: unknown) => {
        if (live) setError(errorText(failure));
      },
    );
    return () => {
      live = false;
    };
  }, [code, chartId]);

  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      if (!frame.current || event.source !== frame.current.contentWindow) return;
      const message = chartMessage(event.data, chartId);
      if (!message) return;
      if (typeof message.height === "number" && message.height > 0) setHeight(clampHeight(message.height));
      else if (typeof message.error === "string") setError(message.error);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [chartId]);

  if (error !== undefined) {
    return (
      <div className="rounded-lg border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-200">
        <p>{t("agentText.chart.failed", { error })}</p>
        <details className="mt-1">
          <summary className="cursor-pointer text-xs">{t("agentText.chart.showCode")}</summary>
          <pre className="mt-1 max-h-64 overflow-auto rounded bg-black/5 p-2 font-mono text-xs dark:bg-white/10">{code}</pre>
        </details>
      </div>
    );
  }
  return (
    <div>
      {doc === undefined && <p className="py-6 text-center text-xs text-ink-muted">{t("agentText.chart.drawing")}</p>}
      {doc !== undefined && (
        // The frame element's colour scheme matches its document's, or the browser paints it opaque.
        <iframe
          ref={frame}
          aria-label={t("agentText.chart.title")}
          sandbox="allow-scripts"
          srcDoc={doc.text}
          className="block w-full border-0 bg-transparent"
          style={{ height, colorScheme: doc.dark ? "dark" : "light" }}
        />
      )}
    </div>
  );
}
