// The task screens' own glyphs; the common ones come from the frame.
const kPaths = {
  play: "M8 5.5v13l10.5-6.5z",
  bell: "M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15zM10 20.5a2 2 0 0 0 4 0",
} as const;

export type TaskIconName = keyof typeof kPaths;

export function TaskIcon({ name, size = 16, className = "" }: { name: TaskIconName; size?: number; className?: string }) {
  const filled = name === "play";
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill={filled ? "currentColor" : "none"} stroke="currentColor"
      strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className={className}>
      <path d={kPaths[name]} />
    </svg>
  );
}

// A turning ring in the colour of the text around it.
export function Spinner({ size = 14 }: { size?: number }) {
  return (
    <span aria-hidden="true" style={{ width: size, height: size }}
      className="inline-block animate-spin rounded-full border-2 border-current border-t-transparent" />
  );
}
