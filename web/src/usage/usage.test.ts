import { afterEach, describe, expect, it } from "vitest";
import { initLanguage } from "../i18n";
import { resetBridgeForTests, type GatewayBridge } from "../platform/bridge";
import { setUsageEnabled, startUsage } from "./usage";

type Win = Window & { gatewayReady?: Promise<GatewayBridge> };

function installBridge(available: boolean | Error) {
  const events: [string, unknown][] = [];
  const gateway: GatewayBridge = {
    apiRequest: () => undefined,
    apiResponse: { connect: () => undefined, disconnect: () => undefined },
    telemetryAvailable: () => (available instanceof Error ? Promise.reject(available) : Promise.resolve(available)),
    trackEvent: async (name, json) => void events.push([name, JSON.parse(json)]),
  };
  (window as Win).gatewayReady = Promise.resolve(gateway);
  return events;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

// Usage state lives for the page's life, so each case here is one page: the order matters.
describe("usage switch", () => {
  afterEach(() => {
    delete (window as Win).gatewayReady;
    resetBridgeForTests();
  });

  it("sends nothing when the shell cannot, and the settings switch cannot turn it on", async () => {
    initLanguage();
    const events = installBridge(new Error("no sender"));
    await startUsage(true);
    setUsageEnabled(true);
    document.body.innerHTML = `<button id="b">Go</button>`;
    document.getElementById("b")?.click();
    await flush();
    expect(events).toEqual([]);
  });

  it("raises App Started and clicks with the language once available and on", async () => {
    window.location.hash = "#/tasks/4711";
    const events = installBridge(true);
    await startUsage(true);
    document.body.innerHTML = `<button id="b">Go</button>`;
    document.getElementById("b")?.click();
    setUsageEnabled(false);
    document.getElementById("b")?.click();
    await flush();
    expect(events).toEqual([
      ["App Started", { page: "/tasks/:name", language: "en" }],
      ["Click", { label: "Go", element: "button", page: "/tasks/:name", language: "en" }],
    ]);
  });
});
