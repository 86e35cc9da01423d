// The person's desktops as the cloud lists them, and the changes the person makes to them there.
import { apiDelete, apiPost, seg } from "./client";

export { getDesktops, type Desktop } from "./home";

export const disconnectDesktop = (installId: string) => apiPost<unknown>(`/api/v1/desktops/${seg(installId)}/disconnect`, {});
export const reconnectDesktop = (installId: string) => apiPost<unknown>(`/api/v1/desktops/${seg(installId)}/reconnect`, {});
export const forgetDesktop = (installId: string) => apiDelete(`/api/v1/desktops/${seg(installId)}`);
