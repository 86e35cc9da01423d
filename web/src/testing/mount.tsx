// How the component suites draw the page: a component mounted in English under the language provider, a
// fake shell at the other end of the bridge that answers routes from a table (or holds them until the suite
// answers), fake timers where the suite asks for them, and all of it taken down after each test.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, vi } from "vitest";
import { i18n, initLanguage } from "../i18n";
import { resetBridgeForTests, type GatewayBridge } from "../platform/bridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type BridgeWindow = Window & { gatewayReady?: Promise<GatewayBridge> };

export interface SentRequest {
  id: string;
  method: string;
  path: string;
  body: unknown; // the parsed JSON body; undefined when none was sent
  at: number; // Date.now() when it was sent, on the fake clock where there is one
  answered: boolean;
}

export type Answer = [status: number, body?: unknown];
// A route's answer: a fixed one, or one worked out from the request; undefined keeps the request open until
// the suite answers it with `reply`.
export type Route = Answer | ((request: SentRequest) => Answer | undefined);
// Keys are "METHOD /path?query", matched exactly; "*" answers every request that no other key names.
export type RouteTable = Record<string, Route>;

export interface FakeShell {
  requests: SentRequest[];
  // "METHOD /path" of every request so far, in the order sent.
  calls(): string[];
  // Answers the oldest open request of `call` ("METHOD /path"), or the request of that index; throws when
  // there is no such open request.
  reply(call: string | number, status: number, body?: unknown): Promise<void>;
  copied: string[];
  revealed: string[];
  opened: string[];
}

const callOf = (r: SentRequest) => `${r.method} ${r.path}`;

// Installs a shell whose routes answer from `routes`; `shell` adds or replaces the shell's other functions.
export function fakeShell(routes: RouteTable = {}, shell: Partial<GatewayBridge> = {}): FakeShell {
  resetBridgeForTests();
  let answer: (id: string, status: number, body: string) => void = () => undefined;
  const send = (request: SentRequest, [status, body]: Answer) => {
    request.answered = true;
    answer(request.id, status, status === 204 || body === undefined ? "" : JSON.stringify(body));
  };
  const out: FakeShell = {
    requests: [],
    calls: () => out.requests.map(callOf),
    reply: async (call, status, body) => {
      await act(async () => undefined);
      const open = typeof call === "number" ? out.requests[call] : out.requests.find((r) => !r.answered && callOf(r) === call);
      if (open?.answered) throw new Error(`request ${call} was answered already`);
      if (!open) throw new Error(`no open request ${call}; sent: ${out.calls().join(", ")}`);
      await act(async () => send(open, [status, body]));
    },
    copied: [],
    revealed: [],
    opened: [],
  };
  const gateway: GatewayBridge = {
    apiRequest: (id, method, path, body) => {
      const request: SentRequest = { id, method, path, body: body === "" ? undefined : JSON.parse(body), at: Date.now(), answered: false };
      out.requests.push(request);
      const route = routes[callOf(request)] ?? routes["*"];
      const found = typeof route === "function" ? route(request) : route;
      if (found) queueMicrotask(() => send(request, found));
    },
    apiResponse: { connect: (handler) => (answer = handler), disconnect: () => undefined },
    copyToClipboard: async (text) => (out.copied.push(text), true),
    revealPath: async (path) => (out.revealed.push(path), true),
    openExternal: async (url) => (out.opened.push(url), true),
    ...shell,
  };
  (window as BridgeWindow).gatewayReady = Promise.resolve(gateway);
  return out;
}

export interface Mounted {
  host: HTMLElement;
  // Draws `node` in place of what the host holds.
  render(node: ReactNode): Promise<void>;
  // Takes the component down and the host out of the page.
  unmount(): void;
}

let mounted: { root: Root; host: HTMLElement }[] = [];

// Mounts `node` in a fresh host at the body's end and lets its first requests and effects run.
export async function mount(node: ReactNode): Promise<Mounted> {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  mounted.push({ root, host });
  const render = async (next: ReactNode) => {
    await act(async () => root.render(<I18nextProvider i18n={i18n}>{next}</I18nextProvider>));
    await settle();
  };
  const unmount = () => {
    mounted = mounted.filter((m) => m.root !== root);
    act(() => root.unmount());
    host.remove();
  };
  await render(node);
  return { host, render, unmount };
}

// Lets answers already sent and the renders they cause run.
export const settle = () => act(async () => undefined);

// Moves the fake clock on by `ms`, running the timers and answers due meanwhile.
export const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// Sets the suite up: English, fake timers when asked, and after each test every mount, shell, stub, spy and
// timer taken down again (the suites share one module graph, so nothing may outlive its test).
export function setUpMounting({ fakeTimers = false }: { fakeTimers?: boolean } = {}): void {
  initLanguage();
  beforeEach(() => {
    if (fakeTimers) vi.useFakeTimers();
    void i18n.changeLanguage("en");
  });
  afterEach(() => {
    for (const { root, host } of mounted) {
      act(() => root.unmount());
      host.remove();
    }
    mounted = [];
    delete (window as BridgeWindow).gatewayReady;
    resetBridgeForTests();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });
}

// Runs each test of the suite with the computer's clock in `zone` (a time-zone name such as "Europe/Paris"),
// and puts the earlier zone back after it.
export function inTimeZone(zone: string): void {
  let kept: string | undefined;
  beforeEach(() => {
    kept = process.env.TZ;
    process.env.TZ = zone;
  });
  afterEach(() => {
    if (kept === undefined) delete process.env.TZ;
    else process.env.TZ = kept;
  });
}

export interface OpenQuestion {
  title: string;
  text: string; // the question's description
  dialog: HTMLElement;
  // Presses the yes or the no button and lets what follows run.
  answer(yes: boolean): Promise<void>;
}

// The page's confirm question open now, if one is.
export function openQuestion(): OpenQuestion | undefined {
  const dialog = document.querySelector<HTMLElement>('[role="alertdialog"]');
  if (!dialog) return undefined;
  const byId = (attribute: string) => document.getElementById(dialog.getAttribute(attribute) ?? "")?.textContent ?? "";
  return {
    title: byId("aria-labelledby"),
    text: byId("aria-describedby"),
    dialog,
    answer: async (yes) => {
      const button = dialog.querySelector<HTMLButtonElement>(`[data-track-label="Confirm ${yes ? "yes" : "no"}"]`);
      if (!button) throw new Error("the question has no such answer");
      await act(async () => button.click());
      await settle();
    },
  };
}
