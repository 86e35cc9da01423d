import type { ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { describe, expect, it } from "vitest";
import { Markdown, type LinkHook } from "./Markdown";
import { markdownElements, safeAddress } from "./markdownTree";

// The drawing must stay what the Markdown library component drew: the same tree builder sits under both, so
// the two are compared over texts that reach every kind of node.
const kTexts = [
  "",
  "plain words",
  "Week **12** has 3 new orders.\n\n| sku | change |\n|---|---|\n| A-12-0 | +3 |\n| A-12-1 | -1 |\n\n- two orders moved to *shipped*\n- one order is `on hold`",
  "# One\n## Two\n### Three\n#### Four\n##### Five\n###### Six\n\nSetext\n===\n\nAlso\n---",
  "*em* _em_ **strong** __strong__ ***both*** ~~gone~~ ~one~ a*b*c snake_case_word",
  "`code` and `` a ` b `` and `line\nbreak`",
  '```\nplain block\n```\n\n```ts title=x\nconst a = 1;\n```\n\n    indented\n    code\n\n~~~chart\n{"a":1}\n~~~',
  "1. one\n2. two\n\n3) three\n\n7. seven\n8. eight\n\n- a\n  - nested\n    1. deep\n- b",
  "- loose one\n\n- loose two\n\n  second paragraph\n- tight",
  "- [ ] open\n- [x] done\n- plain\n\n1. [X] numbered task",
  "| left | center | right | none |\n|:--|:-:|--:|---|\n| a | **b** | `c` | [d](https://d.example) |\n| only one |\n\n|x|\n|-|",
  "> quoted\n> more\n>\n> > nested\n\n> - list in quote",
  "line one  \nline two\\\nline three\nsoft\n\n***\n\n- - -",
  '![alt text](https://img.example/a.png "title") ![](relative.png) ![x](javascript:alert(1))',
  '[site](https://site.example "t") [mail](mailto:a@b.example) [bad](javascript:alert(1)) [rel](/path?q=1:2) [ftp](ftp://x.example) [empty]()',
  '[ref] and [text][ref] and [missing][nope] and ![img][ref]\n\n[ref]: https://ref.example "Ref"',
  "<https://auto.example> <mail@auto.example> www.site.example https://bare.example/path. a@b.example (https://paren.example)",
  "Inline <b>html</b> and <span class=x>more</span>\n\n<div>\nblock html\n</div>\n\n<!-- comment -->",
  "Footnote one[^1] and two[^note] and one again[^1].\n\n[^1]: First *note*.\n[^note]: Second.\n\n    with code",
  "Unused footnote.\n\n[^x]: never used",
  "&amp; &copy; &#35; &#x22; &nosuch; \\* \\_ \\` \\\\",
  "trailing spaces   \n   leading spaces\n\ttab\r\nwindows line",
  "a\n\n\n\nb",
  "1. x\n\n   ```js\n   code();\n   ```\n2. y",
  "Text with a very long word " + "x".repeat(200),
];

// Each text under the start of it, for the case names.
const kCases = kTexts.map((text) => [text.slice(0, 40), text]);

const link: LinkHook = (href, children) => <a data-href={href}>{children}</a>;
const blocks = { chart: (text: string) => <figure>{text}</figure> };

// What the chat drew with the Markdown library component: the same hooks for links and fenced blocks.
function libraryChat(text: string): ReactNode {
  const components: Components = {
    a: ({ href, children }) => link(href ?? "", children),
    pre: ({ node, children }) => {
      const code = node?.children.find((c) => c.type === "element" && c.tagName === "code");
      const classes = code?.type === "element" ? code.properties.className : undefined;
      const language = Array.isArray(classes) ? String(classes[0]).replace("language-", "") : undefined;
      if (!code || language !== "chart" || code.type !== "element") return <pre>{children}</pre>;
      const value = code.children.map((c) => (c.type === "text" ? c.value : "")).join("");
      return <div className="my-2">{blocks.chart(value.replace(/\n$/, ""))}</div>;
    },
  };
  return (
    <div className="md">
      <ReactMarkdown remarkPlugins={[remarkGfm]} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}

describe("markdownElements", () => {
  it.each(kCases)("draws %j as the library component did", (_, text) => {
    expect(renderToStaticMarkup(<Markdown text={text} link={link} blocks={blocks} className="md" />)).toBe(
      renderToStaticMarkup(libraryChat(text)),
    );
  });

  it.each(kCases)("draws %j without the extensions as the library did", (_, text) => {
    const library = <ReactMarkdown components={{ a: ({ href, children }) => link(href ?? "", children) }}>{text}</ReactMarkdown>;
    const ours = markdownElements(text, { gfm: false, skipHtml: false, hooks: { a: link } });
    expect(renderToStaticMarkup(<>{ours}</>)).toBe(renderToStaticMarkup(library));
  });

  it("shows raw HTML in an answer as the text it is", () => {
    const drawn = document.createElement("div");
    for (const text of ["Mettez la valeur dans <nom> puis écrivez <b>gras</b>", "a <img src=x onerror=alert(1)> b"]) {
      drawn.innerHTML = renderToStaticMarkup(<Markdown text={text} link={link} />);
      expect(drawn.textContent).toBe(text);
      expect(drawn.querySelector("b, img, nom")).toBeNull();
    }
  });

  it("keeps raw HTML out of the drawing or shows it as text, never as elements", () => {
    const text = "a <img src=x onerror=alert(1)> b\n\n<script>alert(2)</script>";
    const dropped = renderToStaticMarkup(<>{markdownElements(text, { gfm: true, skipHtml: true, hooks: {} })}</>);
    const shown = renderToStaticMarkup(<>{markdownElements(text, { gfm: true, skipHtml: false, hooks: {} })}</>);
    expect(dropped).toBe("<p>a  b</p>\n");
    expect(shown).toContain("&lt;img src=x onerror=alert(1)&gt;");
    expect(shown).not.toContain("<script");
  });

  it.each([
    ['{"url":"https://example.com/","title":"Example"}', [["https://example.com/", "https://example.com/"]]],
    ['see "www.example.com/a" now', [["http://www.example.com/a", "www.example.com/a"]]],
    [
      '[a "quoted" name](https://example.com/x) and <https://example.com/y>',
      [
        ["https://example.com/x", 'a "quoted" name'],
        ["https://example.com/y", "https://example.com/y"],
      ],
    ],
  ])("ends a bare web address at a quote in %j", (text, links) => {
    const drawn = document.createElement("div");
    drawn.innerHTML = renderToStaticMarkup(<>{markdownElements(text, { gfm: true, skipHtml: true, hooks: { a: link } })}</>);
    expect([...drawn.querySelectorAll("a")].map((a) => [a.dataset.href, a.textContent])).toEqual(links);
    expect(drawn.textContent).toBe(text.replace(/\[(.*)\]\(.*?\)/, "$1").replace(/[<>]/g, ""));
  });

  it.each([
    ["https://a.example/x", "https://a.example/x"],
    ["MAILTO:a@b.example", "MAILTO:a@b.example"],
    ["javascript:alert(1)", ""],
    ["data:text/html,x", ""],
    ["/path/with:colon", "/path/with:colon"],
    ["?q=a:b", "?q=a:b"],
    ["#frag:x", "#frag:x"],
    ["relative", "relative"],
  ])("makes the address %j safe as %j", (address, safe) => {
    expect(safeAddress(address)).toBe(safe);
  });
});
