// The document of a chart frame: the chart library and the agent's chart code, run in a frame sandboxed to
// scripts only, which reports its height and errors to the page by window messages.

export const kChartMinHeight = 24;
export const kChartMaxHeight = 900;
export const kChartStartHeight = 160;

export interface ChartMessage {
  quorviaChart: string;
  height?: number;
  error?: string;
}

const kFrameStyle =
  ":root{color-scheme:light dark}" +
  "html,body{margin:0;padding:0;background:transparent}" +
  'body{font:12px system-ui,-apple-system,"Segoe UI",sans-serif;color:#292524}' +
  "@media (prefers-color-scheme:dark){body{color:#f5f5f4}}" +
  "html.light{color-scheme:light}html.light body{color:#292524}" +
  "html.dark{color-scheme:dark}html.dark body{color:#f5f5f4}" +
  "#root{width:100%;overflow-x:auto}" +
  "svg{max-width:100%;height:auto;overflow:visible}";

const kFrameScript = `(function () {
  function post(message) {
    message.quorviaChart = window.__chartId || "";
    window.parent.postMessage(message, "*");
  }
  function report() {
    post({ height: Math.ceil(Math.max(document.body.scrollHeight, document.body.getBoundingClientRect().height)) });
  }
  window.__chartPost = post;
  window.addEventListener("error", function (event) {
    post({ error: (event && event.message) || "The chart's code failed." });
  });
  window.__runChart = function (run) {
    if (typeof ResizeObserver === "function") new ResizeObserver(report).observe(document.body);
    Promise.resolve()
      .then(function () { return run(window.d3, document.getElementById("root")); })
      .then(report, function (failure) {
        post({ error: (failure && failure.message) || String(failure) });
      });
  };
})();`;

// Keeps text inside an inline script from closing it early.
export function escapeScriptText(text: string): string {
  return text.replace(/<\/script/gi, (match) => "<\\" + match.slice(1));
}

export function chartDocument(code: string, library: string, chartId: string, dark: boolean): string {
  return (
    `<!doctype html><html class="${dark ? "dark" : "light"}"><head><meta charset="utf-8">` +
    `<style>${kFrameStyle}</style></head><body><div id="root"></div>` +
    `<script>window.__chartId = ${JSON.stringify(chartId)};</script>` +
    `<script>${kFrameScript}</script>` +
    `<script>${escapeScriptText(library)}</script>` +
    `<script>__runChart(async function (d3, root) {\n${escapeScriptText(code)}\n});</script>` +
    "</body></html>"
  );
}

export function clampHeight(height: number): number {
  return Math.min(kChartMaxHeight, Math.max(kChartMinHeight, height));
}

// A window message that this chart reports, or undefined when it is another's or not a chart message.
export function chartMessage(data: unknown, chartId: string): ChartMessage | undefined {
  if (typeof data !== "object" || data === null) return undefined;
  const message = data as Record<string, unknown>;
  if (message.quorviaChart !== chartId) return undefined;
  return message as unknown as ChartMessage;
}
