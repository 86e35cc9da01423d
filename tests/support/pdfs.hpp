#pragma once
// PDF files written object by object for the readers' tests, and a wait for a file's opening.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/pdf_objects.hpp"

namespace quorvia::testing {

// A PDF of `pages` pages whose /Contents all name, first, one FlateDecode stream of `shared_bytes` bytes of
// comment lines (which draw nothing but cost every page the whole stream, `draws` times over), and then a
// stream of the page's own, showing "Page {n}".
[[nodiscard]] std::string pdf_sharing_one_stream(int pages, std::size_t shared_bytes, int draws = 1);

// Watches a file for its next opening by anyone (inotify), or with `read` for its next read: `opened`
// waits for it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& file, bool read = false);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // True once the file was opened since the watch began, false when `limit` passed first.
  [[nodiscard]] bool opened(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace quorvia::testing
