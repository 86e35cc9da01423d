#pragma once
// The text of the documents a folder read gives the model: Word documents, spreadsheets and PDF files.
// Each call reads one file from disk and answers its text, or one sentence saying why it could not.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvia::document_text {

inline constexpr std::size_t kMaxSheetRows = 5000;  // rows turned into text per sheet

// The text of the document at `file`, chosen by `extension` (lower case, without the dot): "docx", a
// spreadsheet ("xlsx", "xlsm", "xls", "ods"; only the sheet named `sheet` when it is not empty) or "pdf".
// Fails with the sentence the model is shown. No reader is built in yet: every document answers that its
// kind cannot be read as text.
[[nodiscard]] std::expected<std::string, std::string> read(const std::filesystem::path& file,
                                                           std::string_view extension, std::string_view sheet);

}  // namespace quorvia::document_text
