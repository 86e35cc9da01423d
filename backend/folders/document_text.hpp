#pragma once
// The text of the documents a folder read gives the model: Word documents, spreadsheets and PDF files.
// Each call reads one file and answers its text, or one sentence saying why it could not; nothing is kept
// between calls. Documents come from outside: every size read from them is bounded here, and so is the time
// a reading takes. A folder read reads every document in a worker process of its own (`document_worker.hpp`),
// whose address space bounds whatever the file asks of it and which a stop kills at once; the readers of
// Word documents and workbooks also run in the calling process, which is what the worker does.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/fd.hpp"
#include "backend/folders/document_worker.hpp"

namespace quorvia::process {
class Stop;
}

namespace quorvia::document_text {

inline constexpr std::size_t kMaxSheetRows = 5000;  // rows turned into text per sheet
// Bytes one zip member read as a stream may unpack to, whatever the archive claims; a member held whole (the
// binary workbook's parts, an old workbook's record, the shared strings a sheet keeps) gets the smaller bound,
// and a workbook's XML part, which is parsed whole, the smallest.
inline constexpr std::size_t kMaxMember = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxHeldMember = 128 * 1024 * 1024;
inline constexpr std::size_t kMaxXmlPart = 64 * 1024 * 1024;
// Bytes of text one spreadsheet may give; a Word document's text stops where it passes it.
inline constexpr std::size_t kMaxText = 64 * 1024 * 1024;
// Bytes of a PDF's text; it stops in the page that passes it.
inline constexpr std::size_t kMaxPdfText = document_worker::kMaxText;
// How long one reading may take.
inline constexpr std::chrono::seconds kReadTime{30};
// The answer for a file of a kind that is not read.
inline constexpr std::string_view kNotReadable =
    "This kind of file cannot be read as text (it reads text, Word, Excel, PDF and pictures).";
// The answer of a reading whose budget's stop was requested.
inline constexpr std::string_view kStopped = "The reading was stopped.";

// What one reading may spend: its time, and a stop that whoever waits for the reading may request from any
// thread. Past its time a reader answers the text it has so far and a sentence saying where and why it
// stopped; once stopped, it ends at its next step (a page, a piece of a document part) failing with
// `kStopped`. A worker process is killed at once by a stop or the end of the time.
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

// The text of the document at `file`, chosen by `extension` (lower case, without the dot): "docx", a
// spreadsheet ("xlsx", "xlsm", "xls", "ods"; only the sheet named `sheet` when it is not empty, at most
// kMaxSheetRows rows per sheet) or "pdf". `file` may be a name without the extension (an open file's name
// under /proc/self/fd); `written`, the extension as the document's own name has it, picks a spreadsheet's
// format as `sheets_text` does. Fails with the sentence the model is shown.
// A PDF is read in the worker, the others in this process.
[[nodiscard]] std::expected<std::string, std::string> read(const std::filesystem::path& file,
                                                           std::string_view extension, std::string_view sheet,
                                                           std::string_view written, const Budget& budget = {});

// Where a reading in this process hands on its text as it goes, so that whoever waits for it has what was
// read when the reading is cut short: each sheet's text once it is read whole, a Word document's text in
// pieces (the answer then holds the same text, and the sentence it may end with).
using Pieces = std::function<void(std::string_view)>;

// `read` of a Word document or a workbook, in this process; any other extension answers the sentence
// `read` answers for a kind of file it does not read.
[[nodiscard]] std::expected<std::string, std::string> read_in_process(const std::filesystem::path& file,
                                                                      std::string_view extension,
                                                                      std::string_view sheet, std::string_view written,
                                                                      const Budget& budget = {},
                                                                      const Pieces& pieces = {});

// What a document is read as: the arguments of `read` but the file.
struct Kind {
  std::string extension;
  std::string sheet;
  std::string written;
};

// `read` of the open file `file` (the caller keeps it), in the worker, whatever its kind; the calling thread
// waits for it. A worker cut short by the budget's time answers what it read and the sentence saying where
// it stopped, as `read` does; a stop answers `kStopped`. When the worker program is missing or cannot run,
// fails with the sentence saying that Quorvia should be installed again.
[[nodiscard]] std::expected<std::string, std::string> read_in_worker(int file, const Kind& kind,
                                                                     const Budget& budget = {});
// The same within `time` without holding a thread: the worker is waited for on the caller's loop.
// Cancelling the caller kills the worker at once and answers `kStopped`.
asio::awaitable<std::expected<std::string, std::string>> read_of(Fd file, Kind kind,
                                                                 std::chrono::seconds time = kReadTime);

}  // namespace quorvia::document_text
