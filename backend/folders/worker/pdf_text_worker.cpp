// The PDF text worker: a small program of its own (poppler and the C++ library only), which the folder read
// starts for each PDF. It reads the PDF on its standard input and writes the text of its pages as
// `pdf_worker.hpp` says. Whatever the file asks of it is held by the limits of its process: the address space
// here, the time by its reader, which kills it at once when the time ends or the read is stopped. It dies with
// the process that started it.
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
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "backend/folders/pdf_worker.hpp"

namespace {

using namespace quorvia;

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends this worker when the process that started it ends (a killed desktop included); answers false when that
// process has already gone, before the request could take effect.
bool dies_with(std::string_view parent_text) {
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent);
  if (ec != std::errc() || end != parent_text.data() + parent_text.size() || parent <= 1) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !dies_with(argv[1])) return 2;
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer reserves terabytes of address space for itself.)
  const rlimit memory{pdf_worker::kMemory, pdf_worker::kMemory};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  const std::unique_ptr<poppler::document> document(poppler::document::load_from_file("/dev/stdin"));
  if (!document) ::_exit(pdf_worker::kDamaged);
  if (document->is_locked()) ::_exit(pdf_worker::kLocked);
  const int pages = document->pages();
  if (!write_all(std::to_string(pages) + "\n")) ::_exit(1);
  constexpr std::size_t kMax = pdf_worker::kMaxText;
  std::size_t written = 0;
  for (int index = 0; index < pages && written < kMax; ++index) {
    std::string text;
    if (const std::unique_ptr<poppler::page> page(document->create_page(index)); page) {
      const poppler::byte_array bytes = page->text().to_utf8();
      text.assign(bytes.data(), bytes.size());
      std::replace(text.begin(), text.end(), pdf_worker::kPageEnd, ' ');
    }
    text.resize(std::min(text.size(), kMax - written));
    written += text.size();
    text += pdf_worker::kPageEnd;
    if (!write_all(text)) ::_exit(1);
  }
  // Without the destructors: the document's are of no use to a process that ends here.
  ::_exit(written >= kMax ? pdf_worker::kCut : 0);
}
