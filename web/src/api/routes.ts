// One typed function per route that the page's foundation calls.
import { apiGet, apiPost, apiPut } from "./client";

export interface AccountStatus {
  signed_in: boolean;
  pending?: boolean;
  auth_url?: string;
  error?: string;
  name?: string;
  username?: string;
  [field: string]: unknown;
}

export const getAccount = () => apiGet<AccountStatus>("/api/v1/account");
export const signIn = () => apiPost<AccountStatus>("/api/v1/account/sign-in", {});
export const cancelSignIn = () => apiPost<AccountStatus>("/api/v1/account/sign-in/cancel", {});

export interface Me {
  user_role?: string;
  email?: string;
}
export const getMe = () => apiGet<Me>("/api/v1/config/users/me");

export interface SystemSettings {
  language?: string;
  telemetry_enabled?: boolean;
  onboarding_completed?: boolean;
  [field: string]: unknown;
}
export const getSystemSettings = () => apiGet<SystemSettings>("/api/v1/config/system-settings");
export const completeOnboarding = () => apiPost<unknown>("/api/v1/config/onboarding/complete", {});

export interface Appearance {
  theme?: string;
}
export const getAppearance = () => apiGet<Appearance>("/api/v1/config/appearance");
export const putAppearance = (theme: string) => apiPut<Appearance>("/api/v1/config/appearance", { theme });

export interface Profile {
  display_name?: string;
  avatar?: string | null;
  [field: string]: unknown;
}
export const getProfile = () => apiGet<Profile>("/api/v1/profile");
export const putProfile = (profile: Profile) => apiPut<Profile>("/api/v1/profile", profile);

export interface CloudStatus {
  error?: string | null;
}
export const getCloudStatus = () => apiGet<CloudStatus>("/api/v1/cloud/status");

export interface UpdateInfo {
  update_available?: boolean;
  latest_version?: string;
  current_version?: string;
  url?: string;
}
export const getUpdate = () => apiGet<UpdateInfo>("/api/v1/config/update");

export interface TaskRow {
  id: string;
  name?: string;
  [field: string]: unknown;
}
export const getTasks = () => apiGet<{ rows?: TaskRow[] }>("/api/v1/tasks");
