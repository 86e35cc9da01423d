// Agent text that holds no Markdown at all: paragraphs of words and common punctuation. Such text reads as
// exactly its paragraphs, so it is drawn without running the Markdown parser, the dearest part of drawing
// a transcript. Anything that might be Markdown (a marker character, a line that does not start with a
// letter, trailing blanks, a bare web address) is left to the parser.

// Characters that open or take part in some Markdown or GitHub construct: emphasis, code, links and
// images, raw HTML, entities, headings, tables, strikethrough, autolinks (":" and "@") and escapes.
const kMarkup = /[\\`*_[\]<>&!#|~:@\t\r\f\v]/;
const kLineStart = /^\p{L}/u;
const kBareAddress = /www\./i;

// The paragraphs of `text` when it holds no Markdown; undefined when the parser must read it.
export function plainParagraphs(text: string): string[] | undefined {
  const trimmed = text.replace(/^\n+|\n+$/g, "");
  if (trimmed === "" || kMarkup.test(trimmed) || kBareAddress.test(trimmed)) return undefined;
  const paragraphs = trimmed.split(/\n{2,}/);
  for (const paragraph of paragraphs) {
    for (const line of paragraph.split("\n")) {
      if (!kLineStart.test(line) || /\s$/.test(line)) return undefined;
    }
  }
  return paragraphs;
}
