// What the profile screen shows and allows, worked out from the profile and the account status.
import type { AccountStatus, Profile } from "../api/routes";

export const kDisplayNameMax = 80;

// The account's own name when signed in: its name, else its user name.
export function fallbackName(status: AccountStatus | undefined): string {
  if (!status?.signed_in) return "";
  return status.name || status.username || "";
}

export function shownName(profile: Profile | undefined, status: AccountStatus | undefined): string {
  const display = profile?.display_name ?? "";
  return display !== "" ? display : fallbackName(status);
}

// Save only when the profile is loaded, nothing is being saved, and the trimmed text is a change.
export function canSaveName(profile: Profile | undefined, text: string, saving: boolean): boolean {
  if (profile === undefined || saving) return false;
  return text.trim() !== (profile.display_name ?? "");
}

const kKnownErrors = ["unavailable", "denied", "timed_out"];

// The table key of a failed sign-in's sentence; codes the page does not know read as a plain failure.
export function signInErrorKey(code: string | undefined | null): string | undefined {
  if (!code) return undefined;
  return `account.errors.${kKnownErrors.includes(code) ? code : "failed"}`;
}

// After signing out nothing of this person stays in the page's storage; a storage that refuses is left.
export function clearPageStorage(): void {
  for (const storage of [() => window.localStorage, () => window.sessionStorage]) {
    try {
      storage().clear();
    } catch {
      // private mode or no storage: nothing was kept there
    }
  }
}
