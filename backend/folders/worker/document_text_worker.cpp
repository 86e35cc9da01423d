// The document text worker: a small program of its own (poppler, the document readers and the C++ library
// only), which the folder read starts for each document. It reads the document on its standard input and
// writes its text as `document_worker.hpp` says. Whatever the file asks of it is held by the limits of its
// process: the address space here, the time by its reader, which kills it at once when the time ends or the
// read is stopped. It dies with the process that started it.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "backend/folders/document_text.hpp"
#include "backend/folders/document_worker.hpp"

namespace {

using namespace quorvia;
constexpr std::size_t kMax = document_worker::kMaxText;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `text` on the output, at most what is left of kMax, with a space for each `kPageEnd`, and the end of
// its piece when `ends`; ends the worker with kCut once kMax is written.
class Output {
 public:
  void write(std::string_view text, bool ends) {
    std::string piece(text.substr(0, std::min(text.size(), kMax - written_)));
    std::replace(piece.begin(), piece.end(), document_worker::kPageEnd, ' ');
    written_ += piece.size();
    const bool cut = written_ >= kMax;
    if (ends || cut) piece += document_worker::kPageEnd;
    if (!write_all(STDOUT_FILENO, piece)) ::_exit(1);
    if (cut) ::_exit(document_worker::kCut);
  }
  [[nodiscard]] std::size_t written() const { return written_; }

 private:
  std::size_t written_ = 0;
};

// Ends this worker when the process that started it ends (a killed desktop included); answers false when that
// process has already gone, before the request could take effect.
bool dies_with(std::string_view parent_text) {
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent);
  if (ec != std::errc() || end != parent_text.data() + parent_text.size() || parent <= 1) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

int read_pdf() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  const std::unique_ptr<poppler::document> document(poppler::document::load_from_file("/dev/stdin"));
  if (!document) return document_worker::kDamaged;
  if (document->is_locked()) return document_worker::kLocked;
  const int pages = document->pages();
  if (!write_all(STDOUT_FILENO, std::to_string(pages) + "\n")) return 1;
  Output output;
  for (int index = 0; index < pages; ++index) {
    std::string text;
    if (const std::unique_ptr<poppler::page> page(document->create_page(index)); page) {
      const poppler::byte_array bytes = page->text().to_utf8();
      text.assign(bytes.data(), bytes.size());
    }
    output.write(text, true);
  }
  return 0;
}

// A Word document or a workbook, through the readers this program shares with the folder read. The reading
// has no time of its own: its reader kills this worker when the time ends.
int read_text(std::string_view extension, std::string_view sheet, std::string_view written) {
  Output output;
  const bool word = extension == "docx";
  std::size_t handed = 0;
  const document_text::Pieces pieces = [&](std::string_view text) {
    handed += text.size();
    output.write(text, !word);
  };
  const auto budget = document_text::Budget::of(std::chrono::hours(24 * 365));
  auto text = document_text::read_in_process("/dev/stdin", extension, sheet, written, budget, pieces);
  if (!text) {
    (void)write_all(STDERR_FILENO, text.error());
    return document_worker::kFailed;
  }
  // A Word document's answer holds the text handed on, then the rest and the sentence it may end with.
  if (word) output.write(std::string_view(*text).substr(std::min(handed, text->size())), true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || !dies_with(argv[1])) return document_worker::kUsage;
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer reserves terabytes of address space for itself.)
  const rlimit memory{document_worker::kMemory, document_worker::kMemory};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  const std::string_view extension = argv[2];
  int code = 0;
  try {
    code = extension == "pdf" ? read_pdf() : read_text(extension, argv[3], argv[4]);
  } catch (const std::bad_alloc&) {
    code = document_worker::kNoMemory;
  }
  // Without the destructors: the documents' are of no use to a process that ends here.
  ::_exit(code);
}
