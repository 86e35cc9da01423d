// Placeholder until the system settings land.
export function SystemTab() {
  return null;
}
