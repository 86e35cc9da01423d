// The page's line icons, drawn inline so that the page needs no icon files.
import type { MouseEvent } from "react";
import { Tooltip } from "../ui/Tooltip";

const kPaths = {
  home: "M3 10.5 12 3l9 7.5V21h-6v-6H9v6H3z",
  tasks: "M9 6h11M9 12h11M9 18h11M4 6l1 1 2-2M4 12l1 1 2-2M4 18l1 1 2-2",
  tools: "M14.7 6.3a4 4 0 0 0-5.4 5.4L3 18l3 3 6.3-6.3a4 4 0 0 0 5.4-5.4l-2.5 2.5-2.4-.6-.6-2.4z",
  skills: "M12 3l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.4 6.8 19.1l1-5.8L3.5 9.2l5.9-.9z",
  settings:
    "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z",
  person: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0",
  moon: "M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z",
  sun: "M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10zM12 1v2M12 21v2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M1 12h2M21 12h2M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4",
  alert: "M12 9v4M12 17h.01M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z",
  eraser: "M20 20H8.5L3.6 15.1a2 2 0 0 1 0-2.8L13.3 2.6a2 2 0 0 1 2.8 0l4.3 4.3a2 2 0 0 1 0 2.8L11 20M7 11l7 7",
  stop: "M6 6h12v12H6z",
  chevron: "M9 6l6 6-6 6",
  copy: "M9 9h10v10H9zM5 15V5h10",
  check: "M5 12l5 5L20 7",
  download: "M12 4v11M7 10l5 5 5-5M5 20h14",
  plus: "M12 5v14M5 12h14",
  lock: "M6 11h12v10H6zM8.5 11V7.5a3.5 3.5 0 0 1 7 0V11",
  close: "M6 6l12 12M18 6 6 18",
  pencil: "M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4",
  folder: "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z",
  trash: "M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3",
  refresh: "M20 11a8 8 0 0 0-14.9-3M4 4v4h4M4 13a8 8 0 0 0 14.9 3M20 20v-4h-4",
  cloudOff: "M3 3l18 18M8 8a5 5 0 0 0-1 9.9h10.5M20.5 16A4 4 0 0 0 17 10h-.5A6 6 0 0 0 11 6.1",
  browser: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9s1.3-6.3 3.8-9z",
  devtools: "M8 8l-5 4 5 4M16 8l5 4-5 4M14 4l-4 16",
  sqlite: "M12 8c4.4 0 8-1.3 8-3s-3.6-3-8-3-8 1.3-8 3 3.6 3 8 3zM4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3",
  docker: "M3 13h18c0 4-3.5 7-9 7s-9-3-9-7zM5 13V9h4v4M9 13V9h4v4M13 13V9h4v4M9 9V5h4v4",
  local: "M3 5h18v12H3zM8 21h8M12 17v4M7 9l3 2-3 2M12 13h4",
  container: "M21 8l-9-5-9 5v8l9 5 9-5zM3 8l9 5 9-5M12 13v8",
  postgres:
    "M12 7c4 0 7-1.1 7-2.5S16 2 12 2 5 3.1 5 4.5 8 7 12 7zM5 4.5v15C5 20.9 8 22 12 22s7-1.1 7-2.5v-15M5 12c0 1.4 3 2.5 7 2.5s7-1.1 7-2.5M15 17l2 2 4-4",
  gmail: "M3 6h18v12H3zM3 6l9 7 9-7",
  calendar: "M4 6h16v14H4zM4 10h16M8 3v5M16 3v5",
  travel: "M21 16v-2l-8-5V3.5a1.5 1.5 0 0 0-3 0V9l-8 5v2l8-2.5V19l-2 1.5V22l3.5-1 3.5 1v-1.5L13 19v-5.5z",
  news: "M4 5h13v14a2 2 0 0 0 2 2H6a2 2 0 0 1-2-2zM17 9h3v10a2 2 0 0 1-4 0M8 9h5M8 13h5M8 17h3",
  website: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3.5 9h17M3.5 15h17M12 3c-2 2.5-3 5.5-3 9s1 6.5 3 9M12 3c2 2.5 3 5.5 3 9s-1 6.5-3 9",
  info: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 8h.01",
  monitor: "M3 4h18v12H3zM8 20h8M12 16v4",
  cloud: "M7 18a4.5 4.5 0 0 1-.6-9A6 6 0 0 1 18 8.5a4.5 4.5 0 0 1-.5 9.5z",
  book: "M12 6.5C10 5 7 4.5 3 5v13c4-.5 7 0 9 1.5 2-1.5 5-2 9-1.5V5c-4-.5-7 0-9 1.5zM12 6.5v13",
  file: "M6 3h8l4 4v14H6zM14 3v4h4",
  link: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  hand: "M8 12V6.5a1.5 1.5 0 0 1 3 0V11M11 11V4.5a1.5 1.5 0 0 1 3 0V11M14 11V5.5a1.5 1.5 0 0 1 3 0V12M17 12V8.5a1.5 1.5 0 0 1 3 0V15a6 6 0 0 1-6 6h-1.5a6 6 0 0 1-4.8-2.4l-3-4a1.5 1.5 0 0 1 2.4-1.8L8 14.5",
  alarm: "M12 21a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM12 10.5V14l2.5 1.5M5 3 2 6M19 3l3 3M7 20l-1.5 2M17 20l1.5 2",
  repeat: "M17 2l4 4-4 4M3 11v-1a4 4 0 0 1 4-4h14M7 22l-4-4 4-4M21 13v1a4 4 0 0 1-4 4H3",
  laptop: "M5 5h14v10H5zM2 19h20l-2-4H4z",
  cloudUpload: "M8 18H7a4 4 0 0 1-.9-7.9A6.5 6.5 0 0 1 18.4 9 4.5 4.5 0 0 1 17.5 18H16M12 12v9M9 15l3-3 3 3",
  play: "M8 5.5v13l10.5-6.5z",
  bell: "M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15zM10 20.5a2 2 0 0 0 4 0",
} as const;

export type IconName = keyof typeof kPaths;

// Filled icons are solid shapes (the play sign); the others are lines.
const kFilled: ReadonlySet<IconName> = new Set(["play"]);

export function Icon({ name, size = 20, className = "" }: { name: IconName; size?: number; className?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={kFilled.has(name) ? "currentColor" : "none"}
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      className={className}
    >
      <path d={kPaths[name]} />
    </svg>
  );
}

// An icon that stands for a word: the word is its accessible name and its tip.
export function LabelledIcon({
  name,
  label,
  size = 14,
  className = "",
}: {
  name: IconName;
  label: string;
  size?: number;
  className?: string;
}) {
  return (
    <Tooltip text={label}>
      <span role="img" aria-label={label} className={`inline-flex shrink-0 ${className}`}>
        <Icon name={name} size={size} />
      </span>
    </Tooltip>
  );
}

// A turning ring in the colour of the text around it.
export function Spinner({ size = 14 }: { size?: number }) {
  return (
    <span
      aria-hidden="true"
      style={{ width: size, height: size }}
      className="inline-block animate-spin rounded-full border-2 border-current border-t-transparent"
    />
  );
}

// A small square button that shows only an icon: its label is its accessible name and its tip.
export const kIconButton =
  "flex h-8 w-8 items-center justify-center rounded-md text-ink-muted hover:bg-stone-100 disabled:cursor-not-allowed disabled:opacity-40 dark:hover:bg-stone-800";

export interface IconButtonProps {
  icon: IconName;
  label: string;
  onClick: (event: MouseEvent<HTMLButtonElement>) => void;
  title?: string; // the tip, when it says more than the label
  track?: string; // the click label of usage events
  disabled?: boolean;
  danger?: boolean; // turns red under the pointer
  size?: number;
}

export function IconButton({ icon, label, onClick, title, track, disabled, danger, size = 18 }: IconButtonProps) {
  const hover = danger ? "hover:text-red-600 dark:hover:text-red-400" : "hover:text-stone-800 dark:hover:text-stone-100";
  return (
    <Tooltip text={title ?? label}>
      <button
        type="button"
        aria-label={label}
        data-track-label={track}
        disabled={disabled}
        onClick={onClick}
        className={`${kIconButton} ${hover}`}
      >
        <Icon name={icon} size={size} />
      </button>
    </Tooltip>
  );
}
