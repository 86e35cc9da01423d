// Markdown with the GitHub extensions. Raw HTML in the text is shown as the text it is, never interpreted
// (an answer may well say "put it in <name>"); links go through the caller's hook, and fenced blocks of the caller's languages through its block renderers.
import type { Element, ElementContent } from "hast";
import { Fragment, type ReactNode } from "react";
import { openInBrowser } from "../../platform/bridge";
import { isWebAddress } from "./blockJson";
import { markdownElements, type MarkdownHooks } from "./markdownTree";
import { plainParagraphs } from "./plainText";

export type LinkHook = (href: string, children: ReactNode) => ReactNode;
export type BlockRenderers = Record<string, (text: string) => ReactNode>;

function textOf(node: ElementContent): string {
  if (node.type === "text") return node.value;
  return node.type === "element" ? node.children.map(textOf).join("") : "";
}

function languageOf(code: Element): string | undefined {
  const classes = code.properties.className;
  const list = Array.isArray(classes) ? classes : String(classes ?? "").split(" ");
  const found = list.map(String).find((c) => c.startsWith("language-"));
  return found?.slice("language-".length);
}

function openWebLink(href: string) {
  void openInBrowser(href);
}

// Links in agent text: a click never navigates the page; web addresses open in the browser, any other
// address does nothing (and is given no address at all).
export const agentLink: LinkHook = (href, children) => {
  const web = isWebAddress(href);
  return (
    <a
      href={web ? href : undefined}
      rel="noopener noreferrer"
      className="cursor-pointer text-primary-600 underline dark:text-primary-300"
      onClick={(event) => {
        event.preventDefault();
        if (web) openWebLink(href);
      }}
    >
      {children}
    </a>
  );
};

// Links in tool output: web addresses open in the browser, others are plain text.
export const outputLink: LinkHook = (href, children) => (isWebAddress(href) ? agentLink(href, children) : <span>{children}</span>);

export const kMarkdownType =
  "text-sm leading-relaxed break-words " +
  "[&_p]:my-1.5 [&_h1]:text-lg [&_h1]:font-semibold [&_h2]:text-base [&_h2]:font-semibold " +
  "[&_h3]:text-sm [&_h3]:font-semibold [&_h1]:my-2 [&_h2]:my-2 [&_h3]:my-1.5 " +
  "[&_:not(pre)>code]:rounded [&_:not(pre)>code]:bg-black/5 [&_:not(pre)>code]:px-1 [&_:not(pre)>code]:font-mono " +
  "[&_:not(pre)>code]:text-xs dark:[&_:not(pre)>code]:bg-white/10 " +
  "[&_pre]:my-1.5 [&_pre]:overflow-x-auto [&_pre]:rounded-md [&_pre]:bg-black/5 [&_pre]:p-2 [&_pre]:font-mono " +
  "[&_pre]:text-xs dark:[&_pre]:bg-white/10 " +
  "[&_ul]:my-1.5 [&_ul]:list-disc [&_ul]:pl-5 [&_ol]:my-1.5 [&_ol]:list-decimal [&_ol]:pl-5 " +
  "[&_table]:my-1.5 [&_table]:block [&_table]:overflow-x-auto [&_table]:border-collapse " +
  "[&_td]:border [&_td]:border-stone-300 [&_td]:px-2 [&_td]:py-1 [&_th]:border [&_th]:border-stone-300 " +
  "[&_th]:px-2 [&_th]:py-1 [&_th]:text-left [&_th]:font-semibold dark:[&_td]:border-stone-600 dark:[&_th]:border-stone-600 " +
  "[&_blockquote]:border-l-2 [&_blockquote]:border-stone-300 [&_blockquote]:pl-3 [&_blockquote]:opacity-80 " +
  "dark:[&_blockquote]:border-stone-600 [&_del]:opacity-70 [&_input[type=checkbox]]:mr-1.5";

export interface MarkdownProps {
  text: string;
  link: LinkHook;
  blocks?: BlockRenderers;
  className?: string;
}

export function Markdown({ text, link, blocks = {}, className = kMarkdownType }: MarkdownProps) {
  const paragraphs = plainParagraphs(text);
  if (paragraphs) {
    // The parser's drawing of such text: its paragraphs, a line break between two.
    return (
      <div className={className}>
        {paragraphs.map((paragraph, i) => (
          <Fragment key={i}>
            {i > 0 && "\n"}
            <p>{paragraph}</p>
          </Fragment>
        ))}
      </div>
    );
  }
  const hooks: MarkdownHooks = {
    a: link,
    pre: (node, children) => {
      const code = node.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
      const language = code ? languageOf(code) : undefined;
      const render = language !== undefined && Object.hasOwn(blocks, language) ? blocks[language] : undefined;
      if (!code || !render) return <pre>{children}</pre>;
      return <div className="my-2">{render(textOf(code).replace(/\n$/, ""))}</div>;
    },
  };
  return <div className={className}>{markdownElements(text, { gfm: true, skipHtml: false, hooks })}</div>;
}
