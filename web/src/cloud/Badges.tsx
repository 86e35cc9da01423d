// Where an item is kept, as a small icon with its name as accessible name and tip.
import { useTranslation } from "react-i18next";

export const kGlyphs = {
  cloud: "M7 19h10.5a4.5 4.5 0 0 0 .6-9A6.5 6.5 0 0 0 5.6 11.1 4 4 0 0 0 7 19z",
  laptop: "M5 5h14v10H5zM2 19h20l-2-4H4z",
  upload: "M8 18H7a4 4 0 0 1-.9-7.9A6.5 6.5 0 0 1 18.4 9 4.5 4.5 0 0 1 17.5 18H16M12 12v9M9 15l3-3 3 3",
} as const;

export function Glyph({ path, size }: { path: string; size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={path} />
    </svg>
  );
}

function Badge({ glyph, label, size, className }: { glyph: keyof typeof kGlyphs; label: string; size: number; className: string }) {
  return (
    <span role="img" aria-label={label} title={label} className={`inline-flex shrink-0 ${className}`}>
      <Glyph path={kGlyphs[glyph]} size={size} />
    </span>
  );
}

export function CloudBadge({ size = 14, className = "" }: { size?: number; className?: string }) {
  const { t } = useTranslation();
  return <Badge glyph="cloud" label={t("cloud.inCloud")} size={size} className={className} />;
}

export function LocalBadge({ size = 14, className = "" }: { size?: number; className?: string }) {
  const { t } = useTranslation();
  return <Badge glyph="laptop" label={t("cloud.localOnly")} size={size} className={className} />;
}
