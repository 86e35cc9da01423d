// Placeholder until the connection settings land: devices, browsers and paired machines.
export function ConnectionsTab() {
  return null;
}
