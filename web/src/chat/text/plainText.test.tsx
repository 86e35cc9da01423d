import { renderToStaticMarkup } from "react-dom/server";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { describe, expect, it } from "vitest";
import { agentLink, kMarkdownType, Markdown } from "./Markdown";
import { plainParagraphs } from "./plainText";

// What the parser draws for `text`, as the Markdown view draws it.
const parsed = (text: string) =>
  renderToStaticMarkup(
    <div className={kMarkdownType}>
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml>
        {text}
      </ReactMarkdown>
    </div>,
  );

describe("plainParagraphs", () => {
  it("draws text without Markdown as the parser does", () => {
    const plain = [
      "Glad to help. Ask again next week.",
      "Let me open the sheet.",
      "Two lines\nof one paragraph",
      '\n\nFirst paragraph.\n\n\nSecond one, with (parentheses), 50% and quotes "like this".\n',
      "Éclairs coûtent 3 € — ça va? Ünïcödé “quotes” 🙂",
      "A dash - inside a line, a plus + sign and 1. in the middle",
    ];
    for (const text of plain) {
      expect(plainParagraphs(text), text).toBeDefined();
      expect(renderToStaticMarkup(<Markdown text={text} link={agentLink} />), text).toBe(parsed(text));
    }
  });

  it("leaves text that may be Markdown to the parser", () => {
    const markdown = [
      "Week **3** has news",
      "a *b*",
      "snake_case",
      "`code`",
      "[link](https://example.com)",
      "see https://example.com",
      "see www.example.com",
      "mail ann@example.com",
      "a &amp; b",
      "<b>x</b>",
      "# Heading",
      "- item",
      "1. item",
      "12) item",
      "Title\n===",
      "Title\n---",
      "> quote",
      "    indented code",
      " leading blank",
      "hard  \nbreak",
      "trailing blank ",
      "a | b",
      "~~gone~~",
      "escaped \\*",
      "tab\there",
      "crlf\r\nline",
      "line\n\n  \nafter a blank-looking line",
      "",
      "\n\n",
    ];
    for (const text of markdown) expect(plainParagraphs(text), JSON.stringify(text)).toBeUndefined();
  });
});
