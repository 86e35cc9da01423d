// PDF files: the text of every page, as poppler lays it out, read in a child process.
//
// A page's text can cost any amount of work: every page may draw one content stream that inflates to
// gigabytes, and poppler gives no way to stop a page part-way. So a worker program of its own
// (`pdf_worker.hpp`) reads the file, given as its standard input, and this side reads the worker's output
// page by page: a stop or the end of the time kills the worker at once, and a time limit, a memory limit and
// a bound on the text hold whatever the file asks of it.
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
#include "backend/folders/pdf_worker.hpp"

namespace quorvia::document_text {
namespace {

namespace fs = std::filesystem;
using pdf_worker::kPageEnd;

static_assert(kMaxPdfText + 32 <= process::kKeepBytes, "the runner keeps the worker's whole output");

std::unexpected<std::string> pdf_failure(std::string_view reason) {
  return std::unexpected(fmt::format("This PDF could not be read: {}", reason));
}

// The worker program: beside the running program, where the desktop program has it; else in the desktop
// folder of the build tree beside the running program's folder, where the tests, the benchmarks and the
// development tool run from.
const fs::path& worker_program() {
  static const fs::path found = [] {
    std::error_code ec;
    const fs::path own = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const fs::path beside = own / pdf_worker::kProgram;
    for (const fs::path& at : {beside, own.parent_path() / "desktop" / pdf_worker::kProgram}) {
      if (::access(at.c_str(), X_OK) == 0) return at;
    }
    return beside;
  }();
  return found;
}

// The worker's one argument: this process, with which it dies.
std::vector<std::string> worker_args() { return {std::to_string(::getpid())}; }

// The pages the worker wrote: its page count, and the text of each page it finished.
struct Pages {
  std::size_t count = 0;
  std::vector<std::string_view> done;
};

std::optional<Pages> pages_of(std::string_view out) {
  const std::size_t newline = out.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  Pages pages;
  const auto [end, ec] = std::from_chars(out.data(), out.data() + newline, pages.count);
  if (ec != std::errc() || end != out.data() + newline) return std::nullopt;
  out.remove_prefix(newline + 1);
  for (std::size_t at = out.find(kPageEnd); at != std::string_view::npos; at = out.find(kPageEnd)) {
    pages.done.push_back(out.substr(0, at));
    out.remove_prefix(at + 1);
  }
  return pages;
}

std::string joined(const Pages& pages) {
  std::string text;
  for (std::size_t i = 0; i < pages.done.size(); ++i) {
    if (i > 0) text += '\n';
    text += pages.done[i];
  }
  return text;
}

// The answer of a worker's run, read within `time`.
std::expected<std::string, std::string> answer(const process::Ran& ran, std::chrono::seconds time) {
  if (const auto* failed = std::get_if<process::CouldNotRun>(&ran)) return pdf_failure(failed->error);
  if (const auto* late = std::get_if<process::TimedOut>(&ran)) {
    // A worker stopped before it counted the pages has read nothing: that is a failure, not an empty text.
    const auto pages = pages_of(late->out);
    if (!pages) return pdf_failure(fmt::format("it takes longer than {} s to open.", time.count()));
    std::string text = joined(*pages);
    text += fmt::format("\n\u2026[Reading stopped after page {} of {}: this PDF takes longer than {} s to read.]",
                        pages->done.size(), pages->count, time.count());
    return text;
  }
  const auto& finished = std::get<process::Finished>(ran);
  if (finished.exit_code == pdf_worker::kDamaged) return pdf_failure("it is damaged or not a PDF file.");
  if (finished.exit_code == pdf_worker::kLocked) return pdf_failure("it is protected by a password.");
  const auto pages = pages_of(finished.out);
  if (!pages) return pdf_failure("it is damaged or not a PDF file.");
  std::string text = joined(*pages);
  if (finished.exit_code == pdf_worker::kCut) {
    text += fmt::format("\n\u2026[Reading stopped in page {} of {}: the text is longer than {} MB.]",
                        pages->done.size(), pages->count, kMaxPdfText / (1024 * 1024));
  } else if (finished.exit_code != 0) {
    text += fmt::format("\n\u2026[Reading stopped after page {} of {}: the rest could not be read.]",
                        pages->done.size(), pages->count);
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> pdf_text(const fs::path& file, const Budget& budget) {
  const Fd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (input.get() < 0) return pdf_failure(std::error_code(errno, std::generic_category()).message());
  const auto left = std::max(budget.deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  const process::Ran ran = process::run_blocking(worker_program(), worker_args(), "/", left, budget.stop, input.get());
  if (budget.stopped()) return std::unexpected(std::string(kStopped));
  return answer(ran, budget.time);
}

asio::awaitable<std::expected<std::string, std::string>> pdf_text_of(Fd file, std::chrono::seconds time) {
  const process::Ran ran = co_await process::run(worker_program(), worker_args(), "/", time, file.get());
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(std::string(kStopped));
  }
  co_return answer(ran, time);
}

}  // namespace quorvia::document_text
