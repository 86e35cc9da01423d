// The browser probe's state for one browser, and its installation; read by the browser set-up steps, the
// browser chooser and the site editors.
import { apiDelete, apiDeleteJson, apiGet, apiPost, seg } from "./client";

export type BrowserKind = "chrome" | "edge";

export interface ProbeStatus {
  browser: BrowserKind;
  installed?: boolean;
  paired?: boolean;
  machine?: string | null;
  extension_dir?: string | null;
  browser_installed?: boolean;
  connected?: boolean;
  present?: boolean; // a connection for that browser exists on this computer
}

export const getProbeStatus = (browser: BrowserKind) =>
  apiGet<ProbeStatus>(`/api/v1/config/browser-probe?browser=${encodeURIComponent(browser)}`);
export const installProbe = (browser: BrowserKind) => apiPost<ProbeStatus>("/api/v1/config/browser-probe/install", { browser });

// Removes the browser's connection from this computer; answers the extension folders still on disk.
export const uninstallProbe = (browser: BrowserKind) =>
  apiDeleteJson<{ extension_dirs_left?: string[] | null }>(`/api/v1/config/browser-probe?browser=${encodeURIComponent(browser)}`);

export interface RemoteMachine {
  name: string;
  host?: string;
  port?: number;
  state?: string;
  error?: string | null;
  info?: { kind?: string; hostname?: string; os?: string; arch?: string } | null;
  health?: Record<string, unknown> | null; // the probe's last status report
}
export const getRemoteMachines = () => apiGet<{ rows?: RemoteMachine[] }>("/api/v1/config/remote-machines");
export const reconnectMachine = (name: string) => apiPost<unknown>(`/api/v1/config/remote-machines/${seg(name)}/reconnect`, {});
export const removeMachine = (name: string) => apiDelete(`/api/v1/config/remote-machines/${seg(name)}`);
