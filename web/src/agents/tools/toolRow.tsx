// Placeholder until the tool rows land: the row, the packs' and kinds' texts and icons, and the
// "tools of a pack" button that the Tools tab and the Tools library share.
import type { ReactNode } from "react";
import type { SiteKind } from "../config";

export type PackId = "browser" | "devtools" | "sqlite" | "docker";
export type KindId = "folder" | "local" | "container" | "postgres" | SiteKind;
export type ToolId = PackId | KindId;

export interface ToolRowProps {
  icon: ReactNode; // a tile's glyph, already in its colour
  title: string;
  line: string;
  help: string; // the row's title text
  onLine?: () => void; // opens the row's editor, for a person who may edit
  actions?: ReactNode;
  children?: ReactNode; // content under the row, indented past the tile
  library?: boolean; // highlights under the pointer
}

export function ToolRow(_props: ToolRowProps) {
  return null;
}

// The title, short line and help of a pack or kind in the page's language.
export function useToolTexts(): (id: ToolId) => { title: string; line: string; help: string } {
  return (id) => ({ title: id, line: "", help: "" });
}

export function ToolIcon(_props: { id: ToolId; size?: number }) {
  return null;
}

// The information button that shows a pack's tools from the catalog.
export function PackToolsButton(_props: { pack: PackId }) {
  return null;
}
