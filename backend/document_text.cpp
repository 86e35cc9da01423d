/*
 * Answers every call with the same failure sentence, ignoring the path, extension and sheet and
 * opening no file.
 */
#include "backend/document_text.hpp"

namespace quorvia::document_text {

std::expected<std::string, std::string> read(const std::filesystem::path&, std::string_view, std::string_view) {
  return std::unexpected(
      std::string("This kind of file cannot be read as text (it reads text, Word, Excel, PDF and pictures)."));
}

}  // namespace quorvia::document_text
