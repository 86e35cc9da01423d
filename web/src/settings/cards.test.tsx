import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ProviderRow } from "../api/providers";
import { fakeShell, mount, openQuestion, setUpMounting, type Mounted, type SentRequest } from "../testing/mount";
import { AlibabaCard } from "./AlibabaCard";
import { LocalServerCard } from "./LocalServerCard";
import { ProviderCard } from "./ProviderCard";
import { ProvidersTab } from "./ProvidersTab";

const tracked = vi.hoisted(() => [] as [string, Record<string, unknown>][]);
vi.mock("../usage/usage", () => ({ track: (name: string, props: Record<string, unknown>) => tracked.push([name, props]) }));

setUpMounting();

// What the catalog says of the providers the suite draws, as the providers route sends it.
const kKinds: Record<string, Pick<ProviderRow, "key_kind" | "key_prefix" | "address_kind" | "model_listing">> = {
  openai: { key_kind: "one", key_prefix: "sk-", address_kind: "fixed", model_listing: "catalog" },
  sakura: { key_kind: "id_secret", key_prefix: null, address_kind: "fixed", model_listing: "server" },
  alibaba: { key_kind: "per_region", key_prefix: "sk-", address_kind: "region", model_listing: "server" },
  local: { key_kind: "optional", key_prefix: null, address_kind: "typed", model_listing: "server" },
};

// Where the cards are drawn does not matter to these cases.
const kPlace = { widely_used: false, home_region: null, home_rank: 0 };

const row = (provider: string, configured = false, extra: Partial<ProviderRow> = {}): ProviderRow => ({
  ...kPlace,
  provider,
  label: provider === "openai" ? "OpenAI" : provider,
  configured,
  has_key: configured,
  ...kKinds[provider],
  ...extra,
});

// The provider routes in the backend's shapes; `refuse` answers every change with a 422.
function backend(refuse = false) {
  const calls: [string, string, unknown][] = [];
  fakeShell({
    "*": ({ method, path, body }: SentRequest) => {
      calls.push([method, path, body]);
      if (refuse) return [422, { detail: "Refused." }];
      const provider = path.split("/")[5];
      if (path.endsWith("/test")) return [200, { ok: true, models: ["a", "b", "c", "d", "e", "f", "g", "h", "i"], error: null }];
      const sent = body as { api_key?: string; base_url?: string } | undefined;
      const configured = method === "PUT";
      return [200, row(provider, configured, { has_key: configured && !!sent?.api_key, base_url: sent?.base_url ?? "" })];
    },
  });
  return calls;
}

let host: HTMLElement;
let page: Mounted | undefined;
beforeEach(() => {
  page = undefined;
});

async function show(card: React.ReactElement) {
  if (page) await page.render(card);
  else page = await mount(card);
  host = page.host;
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
  // A removal asks first, in the page's own dialog.
  await openQuestion()?.answer(true);
}

describe("provider cards' usage events", () => {
  beforeEach(() => {
    tracked.length = 0;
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

describe("the providers tab", () => {
  it("draws each provider's card and its parts from the row, whatever the provider is called", async () => {
    const rows: ProviderRow[] = (
      [
        {
          provider: "p1",
          label: "P1",
          configured: false,
          has_key: false,
          key_kind: "one",
          key_prefix: "pk-",
          address_kind: "fixed",
          model_listing: "catalog",
        },
        {
          provider: "p2",
          label: "P2",
          configured: false,
          has_key: false,
          key_kind: "id_secret",
          address_kind: "fixed",
          model_listing: "server",
        },
        {
          provider: "p3",
          label: "P3",
          configured: true,
          has_key: true,
          key_kind: "optional",
          address_kind: "typed",
          model_listing: "server",
        },
        {
          provider: "p4",
          label: "P4",
          configured: false,
          has_key: false,
          key_kind: "per_region",
          key_prefix: "rk-",
          address_kind: "region",
          model_listing: "catalog",
        },
      ] as Omit<ProviderRow, keyof typeof kPlace>[]
    ).map((r) => ({ ...kPlace, ...r }));
    fakeShell({ "GET /api/v1/config/ai-providers": [200, { rows }] });
    await show(<ProvidersTab />);
    const cards = [...host.querySelectorAll("section")];
    const keyHint = (card: Element) => card.querySelector('input[type="password"]')?.getAttribute("placeholder");
    const buttons = (card: Element) => [...card.querySelectorAll("button")].map((b) => b.textContent);
    expect(cards.map((c) => c.getAttribute("aria-label"))).toEqual(["P1", "P2", "Local model", "Alibaba Cloud (Qwen)"]);
    expect(cards.map(keyHint)).toEqual(["pk-…", "id:secret", "Key saved — type a new one to replace it", "rk-…"]);
    expect(buttons(cards[2])).toEqual(["Ollama", "LM Studio", "Test", "Update", "Clear key", "Disconnect"]);
    expect(cards[3].querySelector('[aria-label="Alibaba Cloud region"]')).not.toBeNull();
    expect(buttons(cards[3])).toEqual(["Save"]);
  });
});
