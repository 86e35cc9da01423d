// The browser probe's state for one browser, and its installation; read by the browser set-up steps, the
// browser chooser and the site editors.
import { apiGet, apiPost } from "./client";

export type BrowserKind = "chrome" | "edge";

export interface ProbeStatus {
  browser: BrowserKind;
  installed?: boolean;
  paired?: boolean;
  machine?: string | null;
  extension_dir?: string | null;
  browser_installed?: boolean;
  connected?: boolean;
}

export const getProbeStatus = (browser: BrowserKind) =>
  apiGet<ProbeStatus>(`/api/v1/config/browser-probe?browser=${encodeURIComponent(browser)}`);
export const installProbe = (browser: BrowserKind) =>
  apiPost<ProbeStatus>("/api/v1/config/browser-probe/install", { browser });

export interface RemoteMachine {
  name: string;
  state?: string;
  info?: { kind?: string } | null;
}
export const getRemoteMachines = () => apiGet<{ rows?: RemoteMachine[] }>("/api/v1/config/remote-machines");
