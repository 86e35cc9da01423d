// Paths inside a container, as its file browser walks them.

// The folder holding a path: the text before its last "/" once trailing "/" are gone, or "/" at the top.
export function folderOf(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const slash = trimmed.lastIndexOf("/");
  return slash <= 0 ? "/" : trimmed.slice(0, slash);
}

export function entryPath(folder: string, name: string): string {
  return `${folder.replace(/\/+$/, "")}/${name}`;
}
