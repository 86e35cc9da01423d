// The catalog of the tools each pack gives an agent. It does not change while the page lives, so it is
// fetched once; a failed fetch is forgotten so that the next caller asks again.
import { apiGet } from "./client";

export interface CatalogTool {
  name: string;
  description: string;
  changes: boolean;
}

export interface CatalogPack {
  pack: string;
  tools: CatalogTool[];
}

let catalog: Promise<CatalogPack[]> | null = null;

export function getToolCatalog(): Promise<CatalogPack[]> {
  catalog ??= apiGet<{ packs?: CatalogPack[] }>("/api/v1/config/tools").then(
    (answer) => answer.packs ?? [],
    (error: unknown) => {
      catalog = null;
      throw error;
    },
  );
  return catalog;
}
