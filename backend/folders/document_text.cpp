// The entry of the readers that run in this process (and in the worker): a document's reader chosen by its
// extension. Each format has a source of its own (document_text_docx, _xlsx, _xlsb, _ods, _xls); the pieces
// they share are in document_text_parts.hpp. The worker's side of a reading is document_text_worker.cpp.
#include "backend/folders/document_text.hpp"

#include <fmt/format.h>

#include <vector>

#include "backend/common/process.hpp"
#include "backend/folders/document_text_parts.hpp"

namespace quorvia::document_text {

bool Budget::stopped() const { return stop != nullptr && stop->requested(); }

// Also true for a stop, so a caller that answers partial text once the time is up has to ask
// stopped() as well.
bool Budget::spent() const { return stopped() || std::chrono::steady_clock::now() >= deadline; }

namespace {

namespace fs = std::filesystem;
using detail::Opened;

std::unexpected<std::string> workbook_failure(std::string_view reason) {
  return std::unexpected(fmt::format("This spreadsheet could not be read: {}", reason));
}

enum class Format { xls, xlsx, xlsb, ods };

Opened open_as(Format format, const fs::path& file, const Budget& budget) {
  switch (format) {
    case Format::xls:
      return detail::open_xls(file, budget);
    case Format::xlsx:
      return detail::open_xlsx(file, budget);
    case Format::xlsb:
      return detail::open_xlsb(file, budget);
    case Format::ods:
      return detail::open_ods(file, budget);
  }
  return std::unexpected(std::string("unknown format"));
}

// The format is chosen by the extension as written.
Opened open_workbook(const fs::path& file, std::string_view extension, const Budget& budget) {
  // The comparison is case-sensitive, and a known extension tries its one format only: "xls" does
  // not fall back to the others, while "XLSX" or an empty extension matches nothing here and goes
  // on to the loop.
  if (extension == "xls" || extension == "xla") return open_as(Format::xls, file, budget);
  if (extension == "xlsx" || extension == "xlsm" || extension == "xlam") return open_as(Format::xlsx, file, budget);
  if (extension == "xlsb") return open_as(Format::xlsb, file, budget);
  if (extension == "ods") return open_as(Format::ods, file, budget);
  for (const Format format : {Format::xls, Format::xlsx, Format::xlsb, Format::ods}) {
    if (auto book = open_as(format, file, budget)) return book;
    // An opener that ran out of time says nothing about the format, so the rest are not tried;
    // sheets_of looks at the budget before it uses the error returned below.
    if (budget.spent()) break;
  }
  return std::unexpected(std::string("it is not an Excel or OpenDocument workbook"));
}

// The workbook's text, its format chosen by `extension` as written. Past the budget's time, the sheets read
// whole so far.
std::expected<std::string, std::string> sheets_of(const fs::path& file, std::string_view extension,
                                                  std::string_view sheet, std::size_t max_rows, const Budget& budget,
                                                  const Pieces& pieces = {}) {
  // Ends a reading whose budget is spent: a stop drops the text and answers kStopped, passed time
  // keeps it and appends the sentence from out_of_time.
  const auto spent = [&](std::string out) -> std::expected<std::string, std::string> {
    if (budget.stopped()) return std::unexpected(std::string(kStopped));
    return out + detail::out_of_time(budget);
  };
  auto book = open_workbook(file, extension, budget);
  // Asked before the plain failure, because an opener cut short by the budget also comes back
  // without a workbook and would otherwise be reported as an unreadable spreadsheet.
  if (!book && budget.spent()) return spent("");
  if (!book) return workbook_failure(book.error());
  const std::vector<std::string>& names = (*book)->names();
  // Indexes rather than names, so sheets sharing a name are each read: for names A, B, A and sheet
  // "A" this holds 0 and 2.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (sheet.empty() || names[i] == sheet) chosen.push_back(i);
  }
  if (chosen.empty()) {
    return std::unexpected(fmt::format("There is no sheet '{}'. The sheets: {}.", sheet, fmt::join(names, ", ")));
  }
  std::string out;
  for (const std::size_t index : chosen) {
    const auto failed = [&](std::string_view reason) {
      return std::unexpected(fmt::format("Sheet '{}' could not be read: {}", names[index], reason));
    };
    auto cells = (*book)->sheet(index, max_rows);
    // The heading is appended only after the cells have arrived, so out holds nothing but whole
    // sheets here.
    if (!cells && budget.spent()) return spent(std::move(out));
    if (!cells) return failed(cells.error());
    const std::size_t start = out.size();
    out += fmt::format("## {}\n", names[index]);
    if (auto rendered = detail::render(*cells, max_rows, out); !rendered) return failed(rendered.error());
    // The view covers this sheet's heading and rows and points into out, so it holds only during
    // the call: the next append may move the buffer.
    if (pieces) pieces(std::string_view(out).substr(start));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> sheets_text(const fs::path& file, std::string_view sheet, std::size_t max_rows,
                                                    const Budget& budget) {
  std::string extension = file.extension().string();
  // extension() keeps the dot: "a.xlsx" gives ".xlsx", cut to "xlsx".
  if (!extension.empty()) extension.erase(0, 1);
  return sheets_of(file, extension, sheet, max_rows, budget);
}

std::expected<std::string, std::string> read_in_process(const fs::path& file, std::string_view extension,
                                                        std::string_view sheet, std::string_view written,
                                                        const Budget& budget, const Pieces& pieces) {
  if (extension == "docx") return detail::word_text_of(file, budget, pieces);
  // Here extension only settles that this is a workbook; written picks the format, so "xlsx" with
  // written "XLSX" has the formats tried in turn.
  if (extension == "xlsx" || extension == "xlsm" || extension == "xls" || extension == "ods") {
    return sheets_of(file, written, sheet, kMaxSheetRows, budget, pieces);
  }
  return std::unexpected(std::string(kNotReadable));
}

}  // namespace quorvia::document_text
