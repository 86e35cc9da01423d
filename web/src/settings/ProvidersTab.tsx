// Placeholder until the provider cards land.
export function ProvidersTab() {
  return null;
}
