// Markdown to React elements: the text parsed into a syntax tree (with the GitHub extensions when asked), the
// tree turned into HTML elements, and those drawn as React elements, with no processor pipeline between
// them. Raw HTML in the text is dropped or shown as text, never interpreted, and addresses of unsafe
// schemes are emptied.
import type { Element, ElementContent, Properties, Root, RootContent } from "hast";
import type { Nodes as MdNodes, PhrasingContent } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { toHast } from "mdast-util-to-hast";
import { gfm } from "micromark-extension-gfm";
import { createElement, Fragment, type ReactNode } from "react";

export interface MarkdownHooks {
  // Draws a link in place of a plain <a>; `href` is already made safe.
  a?: (href: string, children: ReactNode) => ReactNode;
  // Draws a preformatted block in place of a plain <pre>; `node` is the block's HTML element.
  pre?: (node: Element, children: ReactNode) => ReactNode;
}

export interface MarkdownOptions {
  gfm: boolean; // tables, task lists, strikethrough, footnotes and bare web addresses
  skipHtml: boolean; // raw HTML dropped; otherwise shown as its text
  hooks: MarkdownHooks;
}

// The GitHub extensions, built once: building them combines every construct's table.
let gfmParts: { micromark: ReturnType<typeof gfm>[]; mdast: ReturnType<typeof gfmFromMarkdown>[] } | undefined;

function parseOptions(withGfm: boolean) {
  if (!withGfm) return {};
  gfmParts ??= { micromark: [gfm()], mdast: [gfmFromMarkdown()] };
  return { extensions: gfmParts.micromark, mdastExtensions: gfmParts.mdast };
}

export function markdownElements(text: string, options: MarkdownOptions): ReactNode {
  const parsed = fromMarkdown(text, parseOptions(options.gfm));
  endAddressesAtQuotes(parsed);
  const tree = toHast(parsed, { allowDangerousHtml: true }) as Root;
  return createElement(Fragment, null, ...children(tree.children, false, options));
}

// The elements whose whitespace-only text is left out: React may not put text inside them.
const kTableParts = new Set(["table", "tbody", "thead", "tfoot", "tr"]);
const kSafeScheme = /^(https?|ircs?|mailto|xmpp)$/i;

// An address with a scheme other than the safe ones becomes empty; one with none (a relative address, or a
// colon only after a slash, question mark or number sign) stays as it is.
export function safeAddress(value: string): string {
  const colon = value.indexOf(":");
  if (colon === -1) return value;
  for (const mark of ["/", "?", "#"]) {
    const at = value.indexOf(mark);
    if (at !== -1 && colon > at) return value;
  }
  return kSafeScheme.test(value.slice(0, colon)) ? value : "";
}

// A bare web address ends before a double quote: no address holds one unencoded, and in JSON or quoted
// text it is the address's own end (`{"url":"https://a.example/","title":"A"}`). The rest of the address
// goes back into the text after the link.
function endAddressesAtQuotes(node: MdNodes): void {
  if (!("children" in node)) return;
  for (let i = 0; i < node.children.length; ++i) {
    const child = node.children[i];
    endAddressesAtQuotes(child);
    if (child.type !== "link" || child.children.length !== 1 || child.children[0].type !== "text") continue;
    const shown = child.children[0].value;
    const quote = shown.indexOf('"');
    // A written link ([text](address)) shows other text than its address; only a bare one shows its own.
    if (quote <= 0 || !child.url.endsWith(shown)) continue;
    const rest: PhrasingContent = { type: "text", value: shown.slice(quote) };
    child.url = child.url.slice(0, child.url.length - shown.length + quote);
    child.children = [{ type: "text", value: shown.slice(0, quote) }];
    (node.children as PhrasingContent[]).splice(i + 1, 0, rest);
  }
}

function children(nodes: (RootContent | ElementContent)[], inTable: boolean, options: MarkdownOptions): ReactNode[] {
  const out: ReactNode[] = [];
  // Elements are keyed by their tag and its count among their siblings, so that a hook may draw its
  // children as a list.
  const counts = new Map<string, number>();
  for (const node of nodes) {
    let drawn: ReactNode;
    if (node.type === "text") drawn = node.value;
    else if (node.type === "raw") drawn = options.skipHtml ? undefined : node.value;
    else if (node.type === "element") {
      const count = counts.get(node.tagName) ?? 0;
      counts.set(node.tagName, count + 1);
      drawn = element(node, `${node.tagName}-${count}`, options);
    }
    if (drawn === undefined) continue;
    if (inTable && typeof drawn === "string" && /^[ \t\n\f\r]*$/.test(drawn)) continue;
    out.push(drawn);
  }
  return out;
}

// One child is passed as it is, several as a list, none not at all.
function childValue(list: ReactNode[]): ReactNode {
  return list.length > 1 ? list : list[0];
}

function element(node: Element, key: string, options: MarkdownOptions): ReactNode {
  const inner = children(node.children, kTableParts.has(node.tagName), options);
  const { a, pre } = options.hooks;
  if (node.tagName === "a" && a)
    return createElement(Fragment, { key }, a(safeAddress(String(node.properties.href ?? "")), childValue(inner)));
  if (node.tagName === "pre" && pre) return createElement(Fragment, { key }, pre(node, childValue(inner)));
  const props = { ...reactProps(node.tagName, node.properties), key };
  return createElement(node.tagName, props, ...inner);
}

// HTML element properties as React takes them. Only what the tree builder sets comes here: class lists, a
// cell's alignment (drawn as its text alignment), data and ARIA attributes, and plain ones.
function reactProps(tagName: string, properties: Properties): Record<string, unknown> {
  const props: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(properties)) {
    if (value === null || value === undefined || (typeof value === "number" && Number.isNaN(value))) continue;
    if (name === "className") props.className = Array.isArray(value) ? value.join(" ") : value;
    else if (name === "align" && (tagName === "td" || tagName === "th") && typeof value === "string") props.style = { textAlign: value };
    else if (/^data[A-Z]/.test(name)) props[`data${name.slice(4).replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`] = value;
    else if (/^aria[A-Z]/.test(name)) props[`aria-${name.slice(4).toLowerCase()}`] = value;
    else if ((name === "href" && tagName === "a") || (name === "src" && tagName === "img")) props[name] = safeAddress(String(value));
    else props[name] = Array.isArray(value) ? value.join(" ") : value;
  }
  return props;
}
