// PDF files: the text of every page, as poppler lays it out.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "backend/folders/document_text.hpp"

namespace quorvia::document_text {

namespace fs = std::filesystem;

std::expected<std::string, std::string> pdf_text(const fs::path& file) {
  static const bool quiet = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  static_cast<void>(quiet);
  const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document) return std::unexpected(std::string("This PDF could not be read: it is damaged or not a PDF file."));
  if (document->is_locked()) {
    return std::unexpected(std::string("This PDF could not be read: it is protected by a password."));
  }
  std::string out;
  const int pages = document->pages();
  for (int index = 0; index < pages && out.size() <= kMaxText; ++index) {
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const poppler::byte_array bytes = page->text().to_utf8();
    if (index > 0) out += '\n';
    out.append(bytes.data(), bytes.size());
  }
  return out;
}

}  // namespace quorvia::document_text
