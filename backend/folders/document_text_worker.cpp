// Documents read in a child process: the worker program (`document_worker.hpp`) reads the file, given as its
// standard input, and this side reads the worker's output piece by piece.
//
// A document's text can cost any amount of work and memory: every page of a PDF may draw one content stream
// that inflates to gigabytes (and poppler gives no way to stop a page part-way), a workbook's parts may
// unpack to hundreds of megabytes. In the worker, a stop or the end of the time kills the reading at once,
// its address space bounds the memory whatever the file asks for, and the thread (or the loop) that waits for
// it does nothing else meanwhile. The PDF reader lives only in the worker.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>
#include <variant>

#include "backend/common/fd.hpp"
#include "backend/common/process.hpp"
#include "backend/common/runtime.hpp"
#include "backend/folders/document_text.hpp"
#include "backend/folders/document_worker.hpp"

namespace quorvia::document_text {
namespace {

namespace fs = std::filesystem;
using document_worker::kPageEnd;

static_assert(document_worker::kMaxText + 32 <= process::kKeepBytes, "the runner keeps the worker's whole output");

// The sentence a failed reading of `kind` starts with.
std::string_view failure_start(const Kind& kind) {
  if (kind.extension == "pdf") return "This PDF could not be read: ";
  if (kind.extension == "docx") return "This Word file could not be read: ";
  return "This spreadsheet could not be read: ";
}

std::unexpected<std::string> failure(const Kind& kind, std::string_view reason) {
  return std::unexpected(fmt::format("{}{}", failure_start(kind), reason));
}

// The worker program: beside the running program, where the desktop program has it; else in the desktop
// folder of the build tree beside the running program's folder, where the tests, the benchmarks and the
// development tool run from. Looked for at every reading, so that a program put back in place is found
// without a restart.
fs::path worker_program() {
  std::error_code ec;
  const fs::path own = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const fs::path beside = own / document_worker::kProgram;
  for (const fs::path& at : {beside, own.parent_path() / "desktop" / document_worker::kProgram}) {
    if (::access(at.c_str(), X_OK) == 0) return at;
  }
  return beside;
}

// The worker's arguments: this process, with which it dies, and what to read.
std::vector<std::string> worker_args(const Kind& kind) {
  return {std::to_string(::getpid()), kind.extension, kind.sheet, kind.written};
}

// The answer when the worker could not be started: a program that is missing or may not run is said to be
// part of Quorvia; anything else (no process or pipe to be had) is the reading's own failure.
std::unexpected<std::string> could_not_run(const Kind& kind, const fs::path& program, std::string_view error) {
  if (::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(
        fmt::format("Quorvia's document reader is missing or cannot run ({}); install Quorvia again.", error));
  }
  return failure(kind, error);
}

// The pieces the worker finished (a PDF's pages after its count line, a workbook's sheets, a Word document's
// whole text), and what it wrote of the next one.
struct Pieces {
  std::size_t count = 0;  // a PDF's page count
  std::vector<std::string_view> done;
  std::string_view rest;
};

std::optional<Pieces> pieces_of(std::string_view out, bool counted) {
  Pieces pieces;
  if (counted) {
    const std::size_t newline = out.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    const auto [end, ec] = std::from_chars(out.data(), out.data() + newline, pieces.count);
    if (ec != std::errc() || end != out.data() + newline) return std::nullopt;
    out.remove_prefix(newline + 1);
  }
  for (std::size_t at = out.find(kPageEnd); at != std::string_view::npos; at = out.find(kPageEnd)) {
    pieces.done.push_back(out.substr(0, at));
    out.remove_prefix(at + 1);
  }
  pieces.rest = out;
  return pieces;
}

std::string joined(const std::vector<std::string_view>& done, std::string_view between) {
  std::string text;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i > 0) text += between;
    text += done[i];
  }
  return text;
}

// The answer of a PDF worker's run, read within `time`.
std::expected<std::string, std::string> pdf_answer(const Kind& kind, const process::Ran& ran,
                                                   std::chrono::seconds time) {
  if (const auto* late = std::get_if<process::TimedOut>(&ran)) {
    // A worker stopped before it counted the pages has read nothing: that is a failure, not an empty text.
    const auto pages = pieces_of(late->out, true);
    if (!pages) return failure(kind, fmt::format("it takes longer than {} s to open.", time.count()));
    std::string text = joined(pages->done, "\n");
    text += fmt::format("\n\u2026[Reading stopped after page {} of {}: this PDF takes longer than {} s to read.]",
                        pages->done.size(), pages->count, time.count());
    return text;
  }
  const auto& finished = std::get<process::Finished>(ran);
  if (finished.exit_code == document_worker::kDamaged) return failure(kind, "it is damaged or not a PDF file.");
  if (finished.exit_code == document_worker::kLocked) return failure(kind, "it is protected by a password.");
  const auto pages = pieces_of(finished.out, true);
  if (!pages) return failure(kind, "it is damaged or not a PDF file.");
  std::string text = joined(pages->done, "\n");
  if (finished.exit_code == document_worker::kCut) {
    text += fmt::format("\n\u2026[Reading stopped in page {} of {}: the text is longer than {} MB.]",
                        pages->done.size(), pages->count, kMaxPdfText / (1024 * 1024));
  } else if (finished.exit_code != 0) {
    text += fmt::format("\n\u2026[Reading stopped after page {} of {}: the rest could not be read.]",
                        pages->done.size(), pages->count);
  }
  return text;
}

// The answer of a Word document's or a workbook's worker, read within `time`: what the same reading in this
// process answers.
std::expected<std::string, std::string> text_answer(const Kind& kind, const process::Ran& ran,
                                                    std::chrono::seconds time) {
  const bool word = kind.extension == "docx";
  const std::string out_of_time =
      fmt::format("\u2026[Reading stopped here: this document takes longer than {} s to read.]\n", time.count());
  if (const auto* late = std::get_if<process::TimedOut>(&ran)) {
    const Pieces pieces = *pieces_of(late->out, false);
    // A Word document's text so far; a workbook's sheets read whole.
    if (word) return std::string(pieces.done.empty() ? pieces.rest : pieces.done.front()) + '\n' + out_of_time;
    return joined(pieces.done, "") + out_of_time;
  }
  const auto& finished = std::get<process::Finished>(ran);
  if (finished.exit_code == document_worker::kFailed && !finished.err.empty()) {
    return std::unexpected(finished.err);
  }
  if (finished.exit_code == document_worker::kNoMemory) {
    return failure(kind, "it needs more memory than one reading may take.");
  }
  const Pieces pieces = *pieces_of(finished.out, false);
  if (finished.exit_code == document_worker::kCut) {
    return joined(pieces.done, "") + fmt::format("\n\u2026[The text stops here: it is longer than {} MB.]\n",
                                                 document_worker::kMaxText / (1024 * 1024));
  }
  if (finished.exit_code != 0 || (word && pieces.done.empty())) return failure(kind, "the reading ended unexpectedly.");
  return joined(pieces.done, "");
}

std::expected<std::string, std::string> answer(const Kind& kind, const fs::path& program, const process::Ran& ran,
                                               std::chrono::seconds time) {
  if (const auto* failed = std::get_if<process::CouldNotRun>(&ran)) return could_not_run(kind, program, failed->error);
  if (kind.extension == "pdf") return pdf_answer(kind, ran, time);
  return text_answer(kind, ran, time);
}

}  // namespace

std::expected<std::string, std::string> read_in_worker(int file, const Kind& kind, const Budget& budget) {
  const fs::path program = worker_program();
  const auto left = std::max(budget.deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  const process::Ran ran = process::run_blocking(program, worker_args(kind), "/", left, budget.stop, file);
  if (budget.stopped()) return std::unexpected(std::string(kStopped));
  return answer(kind, program, ran, budget.time);
}

asio::awaitable<std::expected<std::string, std::string>> read_of(Fd file, Kind kind, std::chrono::seconds time) {
  const fs::path program = worker_program();
  const process::Ran ran = co_await process::run(program, worker_args(kind), "/", time, file.get());
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(std::string(kStopped));
  }
  co_return answer(kind, program, ran, time);
}

std::expected<std::string, std::string> pdf_text(const fs::path& file, const Budget& budget) {
  const Kind kind{"pdf", "", "pdf"};
  const Fd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (input.get() < 0) return failure(kind, std::error_code(errno, std::generic_category()).message());
  return read_in_worker(input.get(), kind, budget);
}

std::expected<std::string, std::string> read(const fs::path& file, std::string_view extension, std::string_view sheet,
                                             std::string_view written, const Budget& budget) {
  if (extension == "pdf") return pdf_text(file, budget);
  return read_in_process(file, extension, sheet, written, budget);
}

}  // namespace quorvia::document_text
