// What the General tab's model and home selects offer.
import type { Desktop, ProviderModels } from "../api/agents";

// Providers the person can pick from: configured, with at least one model.
export function pickable(providers: ProviderModels[]): ProviderModels[] {
  return providers.filter((p) => p.configured && (p.models ?? []).length > 0);
}

// This computer first (as listed, else as running and connected), then the other listed desktops.
export function homeChoices(listed: Desktop[], here: { install_id: string; name?: string } | undefined): Desktop[] {
  const isHere = (d: Desktop) => d.this === true || (here !== undefined && d.install_id === here.install_id);
  const first = listed.find(isHere) ?? (here ? { install_id: here.install_id, name: here.name, status: "running", this: true } : undefined);
  const others = listed.filter((d) => d !== first && !isHere(d));
  return first ? [{ ...first, this: true }, ...others] : others;
}
