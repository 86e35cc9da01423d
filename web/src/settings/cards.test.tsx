import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProviderRow } from "../api/providers";
import { i18n, initLanguage } from "../i18n";
import { AlibabaCard } from "./AlibabaCard";
import { LocalServerCard } from "./LocalServerCard";
import { ProviderCard } from "./ProviderCard";

const tracked = vi.hoisted(() => [] as [string, Record<string, unknown>][]);
vi.mock("../usage/usage", () => ({ track: (name: string, props: Record<string, unknown>) => tracked.push([name, props]) }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initLanguage();

// The provider routes in the backend's shapes; `refuse` answers every change with a 422.
function backend(refuse = false) {
  const calls: [string, string, unknown][] = [];
  vi.stubGlobal("fetch", async (path: string, init: RequestInit) => {
    const method = init.method ?? "GET";
    const body = init.body ? JSON.parse(String(init.body)) : undefined;
    calls.push([method, path, body]);
    if (refuse) return new Response(JSON.stringify({ detail: "Refused." }), { status: 422 });
    const provider = path.split("/")[5];
    if (path.endsWith("/test")) {
      return new Response(JSON.stringify({ ok: true, models: ["a", "b", "c", "d", "e", "f", "g", "h", "i"], error: null }));
    }
    const configured = method === "PUT";
    const row = { provider, label: provider, configured, has_key: configured && !!body?.api_key, base_url: body?.base_url ?? "" };
    return new Response(JSON.stringify(row));
  });
  return calls;
}

const row = (provider: string, configured = false, extra: Partial<ProviderRow> = {}): ProviderRow => ({
  provider,
  label: provider === "openai" ? "OpenAI" : provider,
  configured,
  has_key: configured,
  ...extra,
});

let root: Root;
let host: HTMLElement;

async function show(card: ReactElement) {
  await act(async () => root.render(<I18nextProvider i18n={i18n}>{card}</I18nextProvider>));
}

async function type(label: string, value: string) {
  const input = host.querySelector(`[aria-label="${label}"]`) as HTMLInputElement | HTMLSelectElement;
  const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(input, value);
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

async function press(name: string) {
  const button = [...host.querySelectorAll("button")].find((b) => b.textContent === name) as HTMLButtonElement;
  expect(button.disabled, name).toBe(false);
  await act(async () => button.click());
  await act(async () => undefined);
}

describe("provider cards' usage events", () => {
  beforeEach(() => {
    void i18n.changeLanguage("en");
    tracked.length = 0;
    vi.stubGlobal("confirm", () => true);
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.unstubAllGlobals();
  });

  it("tell saved from replaced keys, and failures from successes", async () => {
    backend();
    await show(<ProviderCard row={row("openai")} onRow={() => undefined} />);
    await type("OpenAI API key", "sk-1");
    await press("Save");
    backend(true);
    await show(<ProviderCard row={row("openai", true)} onRow={() => undefined} />);
    await type("OpenAI API key", "sk-2");
    await press("Replace");
    await press("Remove");
    expect(host.textContent).toContain("Refused.");
    expect(tracked).toEqual([
      ["AI Provider Key Saved", { provider: "openai", replaced: false }],
      ["AI Provider Key Save Failed", { provider: "openai", replaced: true }],
      ["AI Provider Key Remove Failed", { provider: "openai" }],
    ]);
  });

  it("count a local test's models, and raise none for clearing the key", async () => {
    const calls = backend();
    const rows: ProviderRow[] = [];
    await show(<LocalServerCard row={row("local", true, { base_url: "http://127.0.0.1:11434/v1" })} onRow={(r) => rows.push(r)} />);
    await press("Test");
    await press("Clear key");
    await press("Disconnect");
    expect(tracked).toEqual([
      ["Local Provider Tested", { ok: true, models: 9 }],
      ["AI Provider Key Removed", { provider: "local" }],
    ]);
    expect(calls.map(([method, , body]) => [method, body])).toEqual([
      ["POST", { base_url: "http://127.0.0.1:11434/v1" }],
      ["PUT", { base_url: "http://127.0.0.1:11434/v1", api_key: "" }],
      ["DELETE", undefined],
    ]);
    expect(rows).toHaveLength(2);
  });

  it("carry the Alibaba Cloud region", async () => {
    backend();
    await show(<AlibabaCard row={row("alibaba")} onRow={() => undefined} />);
    await type("Alibaba Cloud region", "ap-northeast-1");
    await type("Alibaba Cloud workspace ID", "ws-1");
    await type("Alibaba Cloud API key", "sk-ali");
    await press("Test");
    await press("Save");
    expect(tracked).toEqual([
      ["Alibaba Provider Tested", { ok: true, models: 9, region: "ap-northeast-1" }],
      ["AI Provider Key Saved", { provider: "alibaba", replaced: false, region: "ap-northeast-1" }],
    ]);
  });
});
