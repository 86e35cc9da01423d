// The page's side of the bridge that the desktop shell injects (`window.gateway`). Every other module reaches
// the native side through here; without a bridge the page talks to its own origin instead.

export interface Signal<T extends unknown[]> {
  connect(handler: (...args: T) => void): void;
  disconnect(handler: (...args: T) => void): void;
}

export interface GatewayBridge {
  apiRequest(id: string, method: string, path: string, body: string): void;
  apiResponse: Signal<[string, number, string]>;
  cloudChanged?: Signal<[string]>;
  saveBlob?(filename: string, base64: string): Promise<string>;
  chooseFolder?(): Promise<string>;
  chooseFile?(): Promise<string>;
  revealPath?(path: string): Promise<boolean>;
  openExternal?(url: string): Promise<boolean>;
  copyToClipboard?(text: string): Promise<boolean>;
  trackEvent?(name: string, json: string): Promise<unknown>;
  telemetryAvailable?(): Promise<boolean>;
  pageDrawn?(): Promise<void>;
}

type BridgeWindow = Window & { gatewayReady?: Promise<GatewayBridge> };

const kUnavailable =
  "Desktop bridge unavailable: window.gatewayReady was never installed. This page is meant to be loaded by " +
  "the Quorvia desktop app, not opened in a plain browser.";

let bridgePromise: Promise<GatewayBridge> | undefined;
let counter = 0;
const pending = new Map<string, (response: Response) => void>();
let answersConnected = false;

export function bridgePresent(): boolean {
  return (window as BridgeWindow).gatewayReady !== undefined;
}

export function bridge(): Promise<GatewayBridge> {
  if (!bridgePromise) {
    const ready = (window as BridgeWindow).gatewayReady;
    bridgePromise = ready ?? Promise.reject(new Error(kUnavailable));
    // A rejected promise kept for later uses must not count as unhandled.
    bridgePromise.catch(() => undefined);
  }
  return bridgePromise;
}

function onAnswer(id: string, status: number, body: string): void {
  const resolve = pending.get(id);
  if (!resolve) return;
  pending.delete(id);
  const empty = status === 204 || status === 304;
  resolve(new Response(empty ? null : body, { status }));
}

// Runs one route call through the shell. The promise settles only when the shell answers; a failing native
// command comes back as a 500 answer, never as a rejection.
export async function bridgeRequest(method: string, path: string, body?: string): Promise<Response> {
  const gateway = await bridge();
  if (!answersConnected) {
    gateway.apiResponse.connect(onAnswer);
    answersConnected = true;
  }
  const id = `r${counter}`;
  counter += 1;
  return new Promise<Response>((resolve) => {
    pending.set(id, resolve);
    gateway.apiRequest(id, method.toUpperCase(), path, body ?? "");
  });
}

// Subscribes to the shell's cloud-change signal. The handler gets the changed entries, or [] when the signal
// says that everything may have changed. Answers the unsubscribe function.
export function onCloudChanged(handler: (changes: unknown[]) => void): () => void {
  if (!bridgePresent()) return () => undefined;
  let gateway: GatewayBridge | undefined;
  let stopped = false;
  const listener = (text: string) => {
    let changes: unknown;
    try {
      changes = JSON.parse(text);
    } catch {
      changes = [];
    }
    handler(Array.isArray(changes) ? changes : []);
  };
  bridge()
    .then((g) => {
      if (stopped || !g.cloudChanged) return;
      gateway = g;
      g.cloudChanged.connect(listener);
    })
    .catch(() => undefined);
  return () => {
    stopped = true;
    gateway?.cloudChanged?.disconnect(listener);
  };
}

export type SaveResult = { saved: true; path: string } | { saved: false; error: string };

export async function saveBlob(filename: string, base64: string): Promise<SaveResult> {
  const g = await bridge();
  if (!g.saveBlob) return { saved: false, error: "Saving is not available here." };
  return JSON.parse(await g.saveBlob(filename, base64)) as SaveResult;
}

export async function chooseFolder(): Promise<string> {
  return (await (await bridge()).chooseFolder?.()) ?? "";
}

export async function chooseFile(): Promise<string> {
  return (await (await bridge()).chooseFile?.()) ?? "";
}

export async function revealPath(path: string): Promise<boolean> {
  return (await (await bridge()).revealPath?.(path)) ?? false;
}

// Opens an address in the system browser; when the shell cannot, the page opens a window itself. Answers
// whether the address reached a browser: in the shell, the page's own window goes back to the same shell,
// so only the shell's answer counts; without a shell the page's window is the browser's.
export async function openInBrowser(url: string): Promise<boolean> {
  let opened: boolean;
  try {
    opened = (await (await bridge()).openExternal?.(url)) ?? false;
  } catch {
    opened = false;
  }
  if (opened) return true;
  window.open(url, "_blank", "noopener");
  return !bridgePresent();
}

export async function copyText(text: string): Promise<boolean> {
  try {
    if ((await (await bridge()).copyToClipboard?.(text)) === true) return true;
  } catch {
    // fall through to the web clipboard
  }
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

let drawnTold = false;

// Tells the shell, once, that the page's first frame is up: until then its window covers the page.
export function tellPageDrawn(): void {
  if (drawnTold || !bridgePresent()) return;
  drawnTold = true;
  bridge()
    .then((g) => g.pageDrawn?.())
    .catch(() => undefined);
}

// For tests: forget the bridge, the request counter and the first frame's word, as a page load does.
export function resetBridgeForTests(): void {
  drawnTold = false;
  bridgePromise = undefined;
  counter = 0;
  pending.clear();
  answersConnected = false;
}
