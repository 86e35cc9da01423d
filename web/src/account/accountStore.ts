// The page-wide account store: the last account status, the last request error, and the one-second poll
// that runs exactly while a sign-in is pending.
import { errorText } from "../api/client";
import * as routes from "../api/routes";
import type { AccountStatus, Profile } from "../api/routes";
import { openInBrowser } from "../platform/bridge";
import { kAppChanged } from "../platform/constants";
import { createStore, type Store } from "../platform/store";

export interface AccountState {
  status?: AccountStatus;
  requestError?: string;
  busy: boolean;
  // The last try at opening the pending sign-in's address found no browser.
  openFailed: boolean;
}

export const kPendingPollMs = 1000;

export interface AccountDeps {
  getAccount: () => Promise<AccountStatus>;
  signIn: () => Promise<AccountStatus>;
  cancelSignIn: () => Promise<AccountStatus>;
  open: (url: string) => Promise<boolean>;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export class AccountStore {
  readonly store: Store<AccountState> = createStore<AccountState>({ busy: false, openFailed: false });
  private loaded = false;
  private poll: unknown;

  constructor(private readonly deps: AccountDeps) {}

  firstLoad(): void {
    if (this.loaded) return;
    this.loaded = true;
    void this.refresh();
  }

  refresh(): Promise<AccountStatus | undefined> {
    return this.run(this.deps.getAccount);
  }

  async signIn(): Promise<AccountStatus | undefined> {
    if (this.store.get().busy) return undefined;
    this.change({ busy: true });
    const status = await this.run(this.deps.signIn, { busy: false });
    if (status?.pending && status.auth_url) await this.open(status.auth_url);
    return status;
  }

  // Opens the pending sign-in's address again; false when there is none or no browser took it.
  async reopen(): Promise<boolean> {
    const url = this.store.get().status?.auth_url;
    return url ? this.open(url) : false;
  }

  private async open(url: string): Promise<boolean> {
    const opened = await this.deps.open(url);
    this.change({ openFailed: !opened });
    return opened;
  }

  cancelSignIn(): Promise<AccountStatus | undefined> {
    return this.run(this.deps.cancelSignIn);
  }

  private async run(request: () => Promise<AccountStatus>, extra: Partial<AccountState> = {}): Promise<AccountStatus | undefined> {
    try {
      const status = await request();
      const before = this.store.get().status;
      this.change({ ...extra, status, requestError: undefined });
      if (before && before.signed_in !== status.signed_in) window.dispatchEvent(new Event(kAppChanged));
      return status;
    } catch (error) {
      this.change({ ...extra, requestError: errorText(error) });
      return undefined;
    }
  }

  private change(patch: Partial<AccountState>): void {
    const next = { ...this.store.get(), ...patch };
    const pending = next.status?.pending === true;
    if (!pending) next.openFailed = false;
    if (pending && this.poll === undefined) {
      this.poll = this.deps.setInterval(() => void this.refresh(), kPendingPollMs);
    } else if (!pending && this.poll !== undefined) {
      this.deps.clearInterval(this.poll);
      this.poll = undefined;
    }
    this.store.set(next);
  }
}

export const accountStore = new AccountStore({
  getAccount: routes.getAccount,
  signIn: routes.signIn,
  cancelSignIn: routes.cancelSignIn,
  open: openInBrowser,
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (handle) => window.clearInterval(handle as number),
});

// The profile store: loaded once, on first use; a failed load leaves it absent.
export const profileStore = createStore<Profile | undefined>(undefined);
let profileLoaded = false;

export function loadProfileOnce(): void {
  if (profileLoaded) return;
  profileLoaded = true;
  routes
    .getProfile()
    .then((profile) => profileStore.set(profile))
    .catch(() => undefined);
}

export async function saveProfile(profile: Profile): Promise<Profile> {
  const saved = await routes.putProfile(profile);
  profileStore.set(saved);
  return saved;
}

// The person's name: the profile's display name, else the signed-in account's name, else its user name.
export function personName(profile: Profile | undefined, status: AccountStatus | undefined): string {
  const display = profile?.display_name ?? "";
  if (display !== "") return display;
  if (status?.signed_in) return status.name || status.username || "";
  return "";
}

// The name a reminder in the Hub is addressed to: the profile's display name, else the signed-in account's
// user name, else its name. A user name that is the person's name in other letter case ("camille" for
// "Camille") is written as the transcript writes the person.
export function reminderName(profile: Profile | undefined, status: AccountStatus | undefined): string {
  const display = profile?.display_name ?? "";
  const name = display !== "" ? display : status?.signed_in ? status.username || status.name || "" : "";
  const shown = personName(profile, status);
  return shown.toLowerCase() === name.toLowerCase() ? shown : name;
}

// Initials: first characters of the first and last parts, or the first two of a single part.
export function initials(name: string): string {
  const parts = name
    .trim()
    .split(/[\s._-]+/)
    .filter((p) => p !== "");
  if (parts.length === 0) return "";
  const chars = (s: string) => [...s];
  const out = parts.length > 1 ? chars(parts[0])[0] + chars(parts[parts.length - 1])[0] : chars(parts[0]).slice(0, 2).join("");
  return out.toUpperCase();
}
