// The @ name that the add-agent dialog proposes for a name.

export function handleFromName(name: string): string {
  return name
    .normalize("NFKD")
    .replace(/\p{M}/gu, "") // accents split off by the decomposition go, so that É gives e
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, "-")
    .replace(/^[^a-z]+/, "")
    .replace(/-+/g, "-")
    .slice(0, 30)
    .replace(/-+$/, "");
}
