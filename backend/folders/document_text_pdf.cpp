// PDF files: the text of every page, as poppler lays it out, read in a child process.
//
// A page's text can cost any amount of work: every page may draw one content stream that inflates to
// gigabytes, and poppler gives no way to stop a page part-way. So the program starts itself again as a
// worker (`kWorkerFlag`), with the file as its standard input, and reads the worker's output page by page:
// a stop or the end of the time kills the worker at once, and a time limit, a memory limit and a bound on
// the text hold whatever the file asks of it.
#include <fcntl.h>
#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <variant>

#include "backend/common/fd.hpp"
#include "backend/common/process.hpp"
#include "backend/folders/document_text.hpp"

namespace quorvia::document_text {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkerFlag = "--quorvia-pdf-text";
// The worker's output: the page count and a newline, then each page's text followed by a form feed (which
// the text itself never holds). Its exit code says why it read nothing.
constexpr char kPageEnd = '\f';
constexpr int kDamaged = 3;
constexpr int kLocked = 4;
constexpr int kCut = 5;  // the text reached kMaxPdfText
// The worker's address space: text extraction needs a small part of it.
constexpr rlim_t kWorkerMemory = rlim_t{1} << 30;

static_assert(kMaxPdfText + 32 <= process::kKeepBytes, "the runner keeps the worker's whole output");

std::unexpected<std::string> pdf_failure(std::string_view reason) {
  return std::unexpected(fmt::format("This PDF could not be read: {}", reason));
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The worker's whole life: reads the PDF on its standard input and writes its pages, never returning.
[[noreturn]] void work() {
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer reserves terabytes of address space for itself.)
  const rlimit memory{kWorkerMemory, kWorkerMemory};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  const std::unique_ptr<poppler::document> document(poppler::document::load_from_file("/dev/stdin"));
  if (!document) ::_exit(kDamaged);
  if (document->is_locked()) ::_exit(kLocked);
  const int pages = document->pages();
  if (!write_all(fmt::format("{}\n", pages))) ::_exit(1);
  std::size_t written = 0;
  for (int index = 0; index < pages && written < kMaxPdfText; ++index) {
    std::string text;
    if (const std::unique_ptr<poppler::page> page(document->create_page(index)); page) {
      const poppler::byte_array bytes = page->text().to_utf8();
      text.assign(bytes.data(), bytes.size());
      std::replace(text.begin(), text.end(), kPageEnd, ' ');
    }
    text.resize(std::min(text.size(), kMaxPdfText - written));
    written += text.size();
    text += kPageEnd;
    if (!write_all(text)) ::_exit(1);
  }
  ::_exit(written >= kMaxPdfText ? kCut : 0);
}

// Runs before `main` in every program that holds this reader, so that any of them can be its own worker.
[[gnu::constructor]] void worker_entry(int argc, char** argv, char**) {
  if (argc == 2 && argv[1] == kWorkerFlag) work();
}

// The running program's own file, which starts the worker.
fs::path own_program() { return "/proc/self/exe"; }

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

}  // namespace

std::expected<std::string, std::string> pdf_text(const fs::path& file, const Budget& budget) {
  const Fd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (input.get() < 0) return pdf_failure(std::error_code(errno, std::generic_category()).message());
  const auto left = std::max(budget.deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  const process::Ran ran =
      process::run_blocking(own_program(), {std::string(kWorkerFlag)}, "/", left, budget.stop, input.get());
  if (const auto* failed = std::get_if<process::CouldNotRun>(&ran)) return pdf_failure(failed->error);
  if (budget.stopped()) return std::unexpected(std::string(kStopped));
  if (const auto* late = std::get_if<process::TimedOut>(&ran)) {
    // A worker stopped before it counted the pages has read nothing: that is a failure, not an empty text.
    const auto pages = pages_of(late->out);
    if (!pages) return pdf_failure(fmt::format("it takes longer than {} s to open.", budget.time.count()));
    std::string text = joined(*pages);
    text += fmt::format("\n\u2026[Reading stopped after page {} of {}: this PDF takes longer than {} s to read.]",
                        pages->done.size(), pages->count, budget.time.count());
    return text;
  }
  const auto& finished = std::get<process::Finished>(ran);
  if (finished.exit_code == kDamaged) return pdf_failure("it is damaged or not a PDF file.");
  if (finished.exit_code == kLocked) return pdf_failure("it is protected by a password.");
  const auto pages = pages_of(finished.out);
  if (!pages) return pdf_failure("it is damaged or not a PDF file.");
  std::string text = joined(*pages);
  if (finished.exit_code == kCut) {
    text += fmt::format("\n\u2026[Reading stopped in page {} of {}: the text is longer than {} MB.]",
                        pages->done.size(), pages->count, kMaxPdfText / (1024 * 1024));
  } else if (finished.exit_code != 0) {
    text += fmt::format("\n\u2026[Reading stopped after page {} of {}: the rest could not be read.]",
                        pages->done.size(), pages->count);
  }
  return text;
}

}  // namespace quorvia::document_text
