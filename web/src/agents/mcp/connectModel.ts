// The state behind the "Connect AI app" tab: the MCP settings, saved one field at a time, the local server's
// status polled while it is on, and the account status polled while the relay is on.
import { errorText } from "../../api/client";
import type { McpLocalStatus, McpSettingsAnswer, McpSettingsPatch } from "../../api/mcp";
import { createStore, type Store } from "../../platform/store";
import { portChoice, readMcpSettings, type McpSettings } from "./connect";

export const kLocalPollMs = 5000;
export const kAccountPollMs = 5000;
// The relay joins the cloud shortly after it is switched on; the account status then tells whether it did.
export const kRelayJoinMs = 1500;

export interface ConnectState {
  settings?: McpSettings;
  busy: boolean;
  error?: string;
  local?: McpLocalStatus; // undefined while the local server's status is not known
}

export interface ConnectDeps {
  getSettings: () => Promise<McpSettingsAnswer>;
  putSetting: (patch: McpSettingsPatch) => Promise<McpSettingsAnswer>;
  getLocal: () => Promise<McpLocalStatus>;
  refreshAccount: () => unknown;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export class ConnectModel {
  readonly store: Store<ConnectState> = createStore<ConnectState>({ busy: false });
  private stopped = false;
  private localPoll: unknown;
  private accountPoll: unknown;
  private relayJoin: unknown;
  private localAsked = 0;

  constructor(private readonly deps: ConnectDeps) {}

  async start(): Promise<void> {
    this.deps.refreshAccount();
    try {
      const answer = await this.deps.getSettings();
      if (!this.stopped) this.settle(readMcpSettings(answer));
    } catch (error) {
      if (!this.stopped) this.change({ error: errorText(error) });
    }
  }

  stop(): void {
    this.stopped = true;
    this.deps.clearInterval(this.localPoll);
    this.deps.clearInterval(this.accountPoll);
    this.deps.clearTimeout(this.relayJoin);
    this.localPoll = this.accountPoll = this.relayJoin = undefined;
  }

  // Saves one field; nothing while not loaded or while another save is on its way.
  async save(patch: McpSettingsPatch): Promise<void> {
    const { settings, busy } = this.store.get();
    if (!settings || busy || this.stopped) return;
    this.change({ busy: true, error: undefined });
    try {
      const answer = readMcpSettings(await this.deps.putSetting(patch));
      if (this.stopped) return;
      this.change({ busy: false });
      this.settle(answer);
      if (answer.relay) {
        this.deps.clearTimeout(this.relayJoin);
        this.relayJoin = this.deps.setTimeout(() => this.deps.refreshAccount(), kRelayJoinMs);
      }
    } catch (error) {
      if (!this.stopped) this.change({ busy: false, error: errorText(error) });
    }
  }

  // Leaving the port field: false when the text is no port to save, so the field can say so.
  savePort(text: string): boolean {
    const saved = this.store.get().settings;
    if (!saved) return true;
    const choice = portChoice(text, saved.port);
    if (choice.kind === "invalid") return false;
    if (choice.kind === "save") void this.save({ mcp_local_port: choice.port });
    return true;
  }

  saveForward(text: string): void {
    const saved = this.store.get().settings;
    const trimmed = text.trim();
    if (saved && trimmed !== saved.forward) void this.save({ mcp_local_forward: trimmed });
  }

  // Takes new settings and starts or stops the polls that follow them; the local server's status is asked at
  // once whenever it is on, since a save may have moved or restarted it.
  private settle(settings: McpSettings): void {
    this.change(settings.local ? { settings } : { settings, local: undefined });
    if (settings.local && this.localPoll === undefined) {
      this.localPoll = this.deps.setInterval(() => void this.fetchLocal(), kLocalPollMs);
    } else if (!settings.local && this.localPoll !== undefined) {
      this.deps.clearInterval(this.localPoll);
      this.localPoll = undefined;
    }
    if (settings.local) void this.fetchLocal();
    if (settings.relay && this.accountPoll === undefined) {
      this.accountPoll = this.deps.setInterval(() => this.deps.refreshAccount(), kAccountPollMs);
    } else if (!settings.relay && this.accountPoll !== undefined) {
      this.deps.clearInterval(this.accountPoll);
      this.accountPoll = undefined;
    }
  }

  // Only the answer to the latest request counts, so a slow answer never replaces a newer one.
  private async fetchLocal(): Promise<void> {
    const asked = ++this.localAsked;
    try {
      const status = await this.deps.getLocal();
      if (!this.stopped && asked === this.localAsked && this.store.get().settings?.local) this.change({ local: status });
    } catch {
      // The next poll asks again; the box keeps what it showed.
    }
  }

  private change(patch: Partial<ConnectState>): void {
    this.store.set({ ...this.store.get(), ...patch });
  }
}
