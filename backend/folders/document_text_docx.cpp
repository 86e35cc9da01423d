// Word documents: the text of the `w:t` runs of `word/document.xml`, read as a stream.
#include <fmt/format.h>

#include "backend/folders/document_text.hpp"
#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text {
namespace {

namespace fs = std::filesystem;
using detail::member_source;
using detail::open_zip;

std::unexpected<std::string> word_failure(std::string_view reason) {
  return std::unexpected(fmt::format("This Word file could not be read: {}", reason));
}

// The text of a Word document's `w:t` runs, read as a stream of tags and text. A tab element counts only
// inside a run (`w:r`): in paragraph properties it is a tab stop, not text. Past the budget's time or
// kMaxText, the text so far with a sentence saying so. Each `kPiece` bytes of text are handed to `pieces`.
std::expected<std::string, std::string> word_text(xml_stream::Reader& reader, const Budget& budget,
                                                  const Pieces& pieces) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  std::size_t handed = 0;  // bytes of `out` handed on
  bool in_text = false;    // inside w:t
  int runs = 0;            // open w:r elements
  for (;;) {
    if (out.size() > kMaxText) {
      out.resize(kMaxText);
      return out + fmt::format("\n\u2026[The text stops here: it is longer than {}.]\n", detail::megabytes(kMaxText));
    }
    if (pieces && out.size() - handed >= kPiece) {
      pieces(std::string_view(out).substr(handed));
      handed = out.size();
    }
    auto event = reader.next();
    if (!event) {
      if (budget.stopped()) return std::unexpected(std::string(kStopped));
      if (budget.spent()) return out + '\n' + detail::out_of_time(budget);
      return std::unexpected(std::move(event.error()));
    }
    switch (event->kind) {
      case xml_stream::Kind::done:
        return out;
      case xml_stream::Kind::start:
        if (event->name == "w:t") in_text = true;
        if (event->name == "w:r") ++runs;
        break;
      case xml_stream::Kind::end:
        if (event->name == "w:t") in_text = false;
        if (event->name == "w:r") --runs;
        if (event->name == "w:p") out += '\n';
        break;
      case xml_stream::Kind::empty:
        if (event->name == "w:tab" && runs > 0) out += '\t';
        if (event->name == "w:br") out += '\n';
        break;
      case xml_stream::Kind::text:
        if (in_text) out += event->text;
        break;
      case xml_stream::Kind::cdata:  // not text the document shows
        break;
    }
  }
}

}  // namespace

std::expected<std::string, std::string> docx_text(const fs::path& file, const Budget& budget) {
  return detail::word_text_of(file, budget, {});
}

std::expected<std::string, std::string> detail::word_text_of(const fs::path& file, const Budget& budget,
                                                             const Pieces& pieces) {
  auto archive = open_zip(file);
  if (!archive) return word_failure(archive.error());
  auto source = member_source(archive->get(), "word/document.xml", kMaxMember, budget);
  if (!source) return word_failure(source.error());
  // A run of text comes in pieces; this bounds the markup, which a document keeps short.
  xml_stream::Reader reader(std::move(*source), kMaxXmlPart);
  auto text = word_text(reader, budget, pieces);
  if (!text) return budget.stopped() ? std::move(text) : word_failure(text.error());
  return text;
}

}  // namespace quorvia::document_text
