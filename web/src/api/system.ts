// The system information, the settings document's changes, and signing out.
import { apiGet, apiPost, apiPut } from "./client";
import type { SystemSettings } from "./routes";

export interface SystemInfo {
  version?: string;
  recordings_path?: string;
}

export interface SystemSettingsDocument extends SystemSettings {
  update_check_enabled?: boolean;
  recording_enabled?: boolean;
  [field: string]: unknown;
}

export const getSystemInfo = () => apiGet<SystemInfo>("/api/v1/config/system");
export const getSettingsDocument = () => apiGet<SystemSettingsDocument>("/api/v1/config/system-settings");
export const putSystemSettings = (fields: Partial<SystemSettingsDocument>) =>
  apiPut<SystemSettingsDocument>("/api/v1/config/system-settings", fields);
export const signOut = () => apiPost<unknown>("/api/v1/account/sign-out", {});
