// Click labels and page names for usage events: plain text rules, kept apart from the DOM listeners.

// The page name of a hash route: ids become ":name" outside Home and Settings.
export function pageName(hash: string): string {
  const path = hash.replace(/^#/, "").replace(/^\/+/, "");
  const [first = "", second, ...rest] = path.split("/");
  if (first === "") return "/";
  const parts = [first];
  if (second !== undefined) {
    parts.push(first === "home" || first === "settings" ? second : ":name");
  }
  return "/" + [...parts, ...rest].join("/");
}

const kEmail = /[A-Za-z0-9_.+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/g;
const kUrl = /[A-Za-z][A-Za-z0-9+.-]*:\/\/\S*/g;
const kPath = /(?:[A-Za-z]:\\|~\/|\/(?:Users|home|var|tmp|private|opt)\/)\S*/g;
const kMaxLabel = 80;

// Cleans an accessible text: white space collapsed, private names, e-mail addresses, addresses and paths
// replaced, and cut to 80 characters.
export function cleanLabel(text: string, privateNames: Iterable<string> = []): string {
  let out = text.replace(/\s+/g, " ").trim();
  const names = [...privateNames].sort((a, b) => b.length - a.length);
  for (const name of names) out = out.split(name).join("<name>");
  out = out.replace(kEmail, "<email>").replace(kUrl, "<url>").replace(kPath, "<path>");
  const chars = [...out];
  if (chars.length > kMaxLabel) out = chars.slice(0, kMaxLabel - 1).join("") + "…";
  return out;
}
