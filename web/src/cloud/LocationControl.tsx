// Placeholder until the location badges and the cloud move dialog land.
export function CloudBadge(_props: { size?: number; className?: string }) {
  return null;
}

export function LocalBadge(_props: { size?: number; className?: string }) {
  return null;
}

export interface LocationControlProps {
  kind: "task";
  itemKey: string;
  name: string;
  location?: string | null;
  role?: string;
  onMoved?: () => void;
}

// Where the item is kept and, for an administrator, "Sync to cloud" with its dialog.
export function LocationControl(_props: LocationControlProps) {
  return null;
}
