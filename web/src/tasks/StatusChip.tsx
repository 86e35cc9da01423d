// Placeholder until the task list lands: a run's status as a small coloured chip, or "Not run yet".
export function StatusChip(_props: { status?: string | null }) {
  return null;
}
