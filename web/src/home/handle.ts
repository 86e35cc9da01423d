// The @ name that the add-agent dialog proposes for a name, and the rule a handle must follow.
export const kHandlePattern = /^[a-z][a-z0-9_-]{0,29}$/;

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
