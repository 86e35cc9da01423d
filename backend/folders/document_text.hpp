#pragma once
// The text of the documents a folder read gives the model: Word documents, spreadsheets and PDF files.
// Each call reads one file from disk and answers its text, or one sentence saying why it could not; nothing
// is kept between calls. Documents come from outside: every size read from them is bounded here, and so is
// the time a reading takes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/fd.hpp"
#include "backend/folders/pdf_worker.hpp"

namespace quorvia::process {
class Stop;
}

namespace quorvia::document_text {

inline constexpr std::size_t kMaxSheetRows = 5000;  // rows turned into text per sheet
// Bytes one zip member may unpack to, whatever the archive claims; a workbook's XML part, which is parsed
// whole, gets the smaller bound.
inline constexpr std::size_t kMaxMember = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxXmlPart = 64 * 1024 * 1024;
// Bytes of text one spreadsheet may give; a Word document's text stops where it passes it.
inline constexpr std::size_t kMaxText = 64 * 1024 * 1024;
// Bytes of a PDF's text; it stops in the page that passes it.
inline constexpr std::size_t kMaxPdfText = pdf_worker::kMaxText;
// How long one reading may take.
inline constexpr std::chrono::seconds kReadTime{30};
// The answer of a reading whose budget's stop was requested.
inline constexpr std::string_view kStopped = "The reading was stopped.";

// What one reading may spend: its time, and a stop that whoever waits for the reading may request from any
// thread. Past its time a reader answers the text it has so far and a sentence saying where and why it
// stopped; once stopped, it ends at its next step (a page, a piece of a document part) failing with
// `kStopped`. A PDF is read in a worker process of its own, which a stop or the end of the time kills at once.
struct Budget {
  std::chrono::seconds time = kReadTime;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + time;
  const process::Stop* stop = nullptr;  // borrowed for the reading; none: only the time bounds it

  [[nodiscard]] static Budget of(std::chrono::seconds time, const process::Stop* stop = nullptr) {
    return Budget{time, std::chrono::steady_clock::now() + time, stop};
  }
  [[nodiscard]] bool stopped() const;
  // The time has passed, or a stop was requested.
  [[nodiscard]] bool spent() const;
};

// The text of `w:t` runs of `word/document.xml`: a newline after every paragraph, tabs and line breaks kept.
// Fails with "This Word file could not be read: {reason}".
[[nodiscard]] std::expected<std::string, std::string> docx_text(const std::filesystem::path& file,
                                                                const Budget& budget = {});

// Every sheet of the workbook (or only those named exactly `sheet` when it is not empty), each as a
// "## name" line and at most `max_rows` rows of tab-separated cells. The format follows the file's extension
// (xls/xla, xlsx/xlsm/xlam, xlsb, ods); any other extension tries each format in that order. Fails with
// "This spreadsheet could not be read: {reason}", "There is no sheet '{sheet}'. The sheets: {names}." or
// "Sheet '{name}' could not be read: {reason}", never with part of the text. Past the budget's time, the
// sheets read whole so far are answered.
[[nodiscard]] std::expected<std::string, std::string> sheets_text(const std::filesystem::path& file,
                                                                  std::string_view sheet, std::size_t max_rows,
                                                                  const Budget& budget = {});

// The text of every page of a PDF file, pages separated by a newline; past the budget's time, the pages
// read whole so far. Fails with "This PDF could not be read: {reason}".
[[nodiscard]] std::expected<std::string, std::string> pdf_text(const std::filesystem::path& file,
                                                               const Budget& budget = {});
// The same of an open file, read within `time` without holding a thread: the worker is waited for on the
// caller's loop. Cancelling the caller kills the worker at once and answers `kStopped`.
asio::awaitable<std::expected<std::string, std::string>> pdf_text_of(Fd file, std::chrono::seconds time = kReadTime);

// The text of the document at `file`, chosen by `extension` (lower case, without the dot): "docx", a
// spreadsheet ("xlsx", "xlsm", "xls", "ods"; only the sheet named `sheet` when it is not empty, at most
// kMaxSheetRows rows per sheet) or "pdf". `file` may be a name without the extension (an open file's name
// under /proc/self/fd); `written`, the extension as the document's own name has it, picks a spreadsheet's
// format as `sheets_text` does. Fails with the sentence the model is shown.
[[nodiscard]] std::expected<std::string, std::string> read(const std::filesystem::path& file,
                                                           std::string_view extension, std::string_view sheet,
                                                           std::string_view written, const Budget& budget = {});

}  // namespace quorvia::document_text
