// The AI-provider routes: the stored state of every provider, saving and removing keys (and addresses), and
// testing an address before it is saved.
import { apiDeleteJson, apiGet, apiPost, apiPut } from "./client";

export interface ProviderRow {
  provider: string;
  label: string;
  configured: boolean;
  has_key: boolean;
  base_url?: string | null;
  updated_at?: string | null;
  // What the provider's card asks for, as the backend's catalog describes it: the kind of key and its usual
  // start, where the server address comes from, and where its models are listed.
  key_kind: "one" | "id_secret" | "per_region" | "optional";
  key_prefix?: string | null;
  address_kind: "fixed" | "typed" | "region";
  model_listing: "catalog" | "server";
  widely_used: boolean; // drawn in the first column
  home_region: string | null; // drawn first in the second column for a person of this region
  home_rank: number;
}

export interface ProviderTest {
  ok: boolean;
  models: string[];
  error?: string | null;
}

// A save or test body: the address for the providers that take one, the key only when one is typed.
export interface ProviderBody {
  base_url?: string;
  api_key?: string;
}

const path = (provider: string) => "/api/v1/config/ai-providers/" + provider;

export const getProviders = () => apiGet<{ rows?: ProviderRow[] }>("/api/v1/config/ai-providers");
export const putProvider = (provider: string, body: ProviderBody) => apiPut<ProviderRow>(path(provider), body);
export const deleteProvider = (provider: string) => apiDeleteJson<ProviderRow>(path(provider));
export const testProvider = (provider: string, body: ProviderBody) => apiPost<ProviderTest>(path(provider) + "/test", body);
