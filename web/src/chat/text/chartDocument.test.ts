import { describe, expect, it } from "vitest";
import { chartDocument, chartMessage, clampHeight, escapeScriptText } from "./chartDocument";

describe("chart frame documents", () => {
  it("escape every closing script tag in the library and the code", () => {
    expect(escapeScriptText("a</script>b</SCRIPT >c</scripts")).toBe("a<\\/script>b<\\/SCRIPT >c<\\/scripts");
    const doc = chartDocument('root.textContent = "</script><b>x</b>";', "lib();</Script>", "c1", true);
    expect(doc.match(/<\/script/gi)).toHaveLength(4);
    expect(doc).toContain('root.textContent = "<\\/script><b>x</b>";');
    expect(doc).toContain("<script>lib();<\\/Script></script>");
  });

  it("are laid out in order with the chart id and the theme of the moment", () => {
    const doc = chartDocument("draw();", "LIB", 'id"1', false);
    expect(doc.startsWith('<!doctype html><html class="light"><head><meta charset="utf-8"><style>')).toBe(true);
    const order = [
      '<div id="root"></div>',
      '<script>window.__chartId = "id\\"1";</script>',
      "window.__runChart =",
      "<script>LIB</script>",
      "<script>__runChart(async function (d3, root) {\ndraw();\n});</script></body></html>",
    ];
    const at = order.map((part) => doc.indexOf(part));
    expect(at.every((i) => i >= 0)).toBe(true);
    expect([...at].sort((a, b) => a - b)).toEqual(at);
    expect(chartDocument("", "", "x", true)).toContain('<html class="dark">');
  });

  it("clamp heights and take only this chart's messages", () => {
    expect([5, 24, 300, 900, 5000].map(clampHeight)).toEqual([24, 24, 300, 900, 900]);
    expect(chartMessage({ quorviaChart: "a", height: 40 }, "a")).toEqual({ quorviaChart: "a", height: 40 });
    for (const data of [{ quorviaChart: "b", height: 40 }, { height: 40 }, "a", null]) {
      expect(chartMessage(data, "a")).toBeUndefined();
    }
  });
});
