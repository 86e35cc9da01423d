// The libraries' own line icons; the common ones come from the frame.
const kPaths = {
  monitor: "M3 4h18v12H3zM8 20h8M12 16v4",
  cloud: "M7 18a4.5 4.5 0 0 1-.6-9A6 6 0 0 1 18 8.5a4.5 4.5 0 0 1-.5 9.5z",
  book: "M12 6.5C10 5 7 4.5 3 5v13c4-.5 7 0 9 1.5 2-1.5 5-2 9-1.5V5c-4-.5-7 0-9 1.5zM12 6.5v13",
} as const;

export type LibraryIconName = keyof typeof kPaths;

export function LibraryIcon({ name, size = 16, className = "" }: { name: LibraryIconName; size?: number; className?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className={className}>
      <path d={kPaths[name]} />
    </svg>
  );
}
