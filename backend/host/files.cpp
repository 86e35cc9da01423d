/*
 * Turns failures of system calls and of the shared replace code into IoError values whose text
 * names the action, the path and the reason. Folders are made from the topmost missing parent
 * downwards, while replacing is left to files::replace and its error rewrapped here.
 */
#include "backend/host/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/common/fd.hpp"
#include "backend/common/files.hpp"

namespace quorvia::host {

namespace fs = std::filesystem;

IoError io_error(int err, std::string_view doing, const fs::path& path) {
  // The generic category reads `err` as an errno value, so callers can compare it with std::errc.
  return io_error(std::error_code(err, std::generic_category()), doing, path);
}

IoError io_error(std::error_code error, std::string_view doing, const fs::path& path) {
  return IoError{IoErrorCode::io, error, fmt::format("{} {}: {}", doing, path.string(), error.message())};
}

std::expected<void, IoError> create_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  // The parent of "a" is empty and the parent of "/" is "/" itself; both end the recursion.
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folders(parent, mode); !made) return made;
  }
  // EEXIST is no failure, since another process may create the folder after the check above; a
  // plain file of that name is caught below.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(io_error(errno, "creating", folder));
  if (!fs::is_directory(folder, ec)) return std::unexpected(io_error(ENOTDIR, "creating", folder));
  return {};
}

std::expected<void, IoError> replace_file(const fs::path& target, std::string_view bytes, mode_t mode,
                                          std::optional<std::string> temp_name) {
  // For probe.json the prefix is ".probe.json.".
  files::ReplaceOptions options{
      .mode = mode, .prefix = "." + target.filename().string() + ".", .temp_name = std::move(temp_name)};
  auto done = files::replace(target, bytes, options);
  if (!done) return std::unexpected(io_error(done.error().error, done.error().doing, done.error().file));
  return {};
}

std::expected<std::string, IoError> read_file(const fs::path& file) {
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (fd.get() < 0) return std::unexpected(io_error(errno, "reading", file));
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, "reading", file));  // EISDIR for a folder
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvia::host
